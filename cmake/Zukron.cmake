# Build conventions shared by every folder of the project.
#
# The foundation (zuerr, zuhtl, zudynlib, zuapal, zusysq, product_paths) is not a
# library of its own: each deliverable compiles it in, with its own component
# name baked in as ZU_COMPONENT, and with hidden visibility, so no deliverable can
# export the foundation or pick up another deliverable's component name.

set(ZUKRON_WARNINGS -Wall -Wextra)
if(ZUKRON_WERROR)
  list(APPEND ZUKRON_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${ZUKRON_WARNINGS}>")
# __FILE__ spells sources relative to the tree: location records name
# "zuerr/status.cpp", not a path of the build machine.
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(ZUKRON_SANITIZE)
  add_compile_options(-fsanitize=${ZUKRON_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZUKRON_SANITIZE})
  if(ZUKRON_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

define_property(GLOBAL PROPERTY ZUKRON_FOUNDATION_SOURCES
  BRIEF_DOCS "Sources compiled into every deliverable" FULL_DOCS "see cmake/Zukron.cmake")
define_property(GLOBAL PROPERTY ZUKRON_FOUNDATION_INCLUDES
  BRIEF_DOCS "Include folders of the foundation" FULL_DOCS "see cmake/Zukron.cmake")

# zukron_foundation_sources(<source>...): called by each foundation folder.
function(zukron_foundation_sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ZUKRON_FOUNDATION_SOURCES ${abs})
  endforeach()
endfunction()

# zukron_foundation_include(<dir>...): public include folders of a foundation module.
function(zukron_foundation_include)
  foreach(dir IN LISTS ARGN)
    get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ZUKRON_FOUNDATION_INCLUDES ${abs})
  endforeach()
endfunction()

function(zukron_foundation_done)
endfunction()

# zukron_foundation(<component>): the target name of the foundation compiled for
# <component> ("zukron_engine", "zukrond", ...), created on first use, in
# ZUKRON_FOUNDATION_TARGET.
function(zukron_foundation component)
  set(target zufoundation_${component})
  if(NOT TARGET ${target})
    get_property(sources GLOBAL PROPERTY ZUKRON_FOUNDATION_SOURCES)
    get_property(includes GLOBAL PROPERTY ZUKRON_FOUNDATION_INCLUDES)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${includes})
    target_compile_definitions(${target} PRIVATE ZU_COMPONENT="${component}")
    set_target_properties(${target} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
  endif()
  set(ZUKRON_FOUNDATION_TARGET ${target} PARENT_SCOPE)
endfunction()

# Common settings of a deliverable's own code.
function(_zukron_deliverable target component)
  zukron_foundation(${component})
  target_compile_definitions(${target} PRIVATE ZU_COMPONENT="${component}")
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE ${ZUKRON_FOUNDATION_TARGET})
  # The foundation's own symbols stay inside the deliverable.
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL")
endfunction()

# zukron_add_shared_library(<target> COMPONENT <name> SOURCES <src>... [LIBS <lib>...])
# A deliverable shared library: only what its code marks ZU_EXPORT is visible.
function(zukron_add_shared_library target)
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  _zukron_deliverable(${target} ${ARG_COMPONENT})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE "LINKER:--no-undefined")
endfunction()

# zukron_add_program(<target> COMPONENT <name> SOURCES <src>... [LIBS <lib>...])
function(zukron_add_program target)
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  _zukron_deliverable(${target} ${ARG_COMPONENT})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# zukron_add_gtest(<target> SOURCES <src>... [LIBS <lib>...] [COMPONENT <name>]
#                  [ISOLATED] [LABELS <label>...] [TIMEOUT <s>])
# A GoogleTest program; each test case becomes one CTest test. COMPONENT links the
# foundation compiled for that component (default "zukron_engine"). ISOLATED runs
# every case through the isolation launcher (private /tmp, socket names, product
# directories, /dev/log), for tests that touch the system's fixed places.
function(zukron_add_gtest target)
  cmake_parse_arguments(ARG "ISOLATED" "COMPONENT;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT zukron_engine)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  zukron_foundation(${ARG_COMPONENT})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_definitions(${target} PRIVATE ZU_COMPONENT="${ARG_COMPONENT}")
  target_link_libraries(${target} PRIVATE ${ZUKRON_FOUNDATION_TARGET} ${ARG_LIBS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ISOLATED AND COMMAND zukron_isolate_target)
    zukron_isolate_target(${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
