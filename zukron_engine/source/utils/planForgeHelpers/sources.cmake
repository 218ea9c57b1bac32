# The configuration-tool runner and saving the settings, compiled into
# libzukron_engine (its CMakeLists includes this file).
set(ZUKRON_PLANFORGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/planForgeHelpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/planForgeExports.cpp)
