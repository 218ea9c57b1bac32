# Tests of the handle-free zukronclientapi_ exports (included by this folder's
# CMakeLists.txt). They own the product directories (device lookup), /tmp and
# the socket name (service), so they run ISOLATED; the service's answers come
# from the RPC client's test session or from a real zukrond.
if(NOT TARGET zukron_clientapi OR NOT TARGET zutest_support)
  return()
endif()
