# Tests of the handle-free zukronclientapi_ exports (included by this folder's
# CMakeLists.txt). They own the product directories (device lookup) and /tmp
# (service requests), so they run ISOLATED; the service's answers come from
# the RPC client's test session.
zukron_add_gtest(handlefree_exports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handlefree_exports_test.cpp
  COMPONENT zukron_clientapi
  LIBS zukron_clientapi zukron_rpc zusysapi
  ISOLATED
  LABELS tsan)
