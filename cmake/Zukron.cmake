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

# libFuzzer builds (clang): every object gets the fuzzer's coverage
# instrumentation so the code under test is explored, and ASan+UBSan unless
# another sanitizer was asked for; only zukron_add_fuzzer programs link the
# fuzzer's main.
# ZUKRON_INSTRUMENT_FLAGS holds these compile flags also for code built outside
# this project's targets (cmake/ZukronThrift.cmake).
set(ZUKRON_INSTRUMENT_FLAGS "")
if(ZUKRON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZUKRON_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  if(NOT ZUKRON_SANITIZE)
    set(ZUKRON_SANITIZE address,undefined)
  endif()
  list(APPEND ZUKRON_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link)
endif()

if(ZUKRON_SANITIZE)
  list(APPEND ZUKRON_INSTRUMENT_FLAGS -fsanitize=${ZUKRON_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZUKRON_SANITIZE})
  if(ZUKRON_SANITIZE MATCHES "undefined")
    list(APPEND ZUKRON_INSTRUMENT_FLAGS -fno-sanitize-recover=all)
  endif()
endif()
add_compile_options(${ZUKRON_INSTRUMENT_FLAGS})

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
  # A library's calls to its own exported functions bind inside it at link
  # time instead of through a symbol lookup at load (or first call); data
  # keeps the default binding, so a program's copy of it stays the one used.
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  # All deliverable libraries in one folder of the build tree: a program
  # started from the build tree then searches one folder of its run path for
  # them instead of one per library.
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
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
  if(ARG_ISOLATED)
    list(APPEND ARG_LABELS isolated)
    zukron_isolate_target(${target})
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZUKRON_TSAN_TARGETS ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    # gtest_discover_tests re-splits its PROPERTIES, so a list of labels would
    # reach CTest as its first label only. Label the discovered tests from a
    # script of our own that CTest reads after the discovery's (which leaves
    # their names in <target>_TESTS).
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The isolation launcher's fixed place (tests/support builds it there).
set(ZUKRON_ISOLATE_LAUNCHER ${CMAKE_BINARY_DIR}/tests/support/zuisolate)

# zukron_isolate_target(<target>): run the GoogleTest program <target> through
# the isolation launcher, for test discovery and for every case (private mount,
# network, PID and UTS namespaces, tmpfs /tmp, product directories relocated
# under a per-test root, a /dev/log sink; see tests/support/zuisolate.cpp).
# The program also links zutest_support and the guard that refuses to run its
# tests unisolated (failing under CI, skipping otherwise).
# gtest_discover_tests reads CROSSCOMPILING_EMULATOR when it is called, so
# call this first (zukron_add_gtest(... ISOLATED) does).
function(zukron_isolate_target target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${ZUKRON_ISOLATE_LAUNCHER})
  add_dependencies(${target} zuisolate zurelocations)
  target_link_libraries(${target} PRIVATE zutest_support zutest_isolation_guard)
endfunction()

# zukron_add_fuzzer(<target> SOURCES <src>... [LIBS <lib>...] [COMPONENT <name>])
# A libFuzzer program (LLVMFuzzerTestOneInput); only built with ZUKRON_FUZZ.
# Name it fuzz_<what>: CI builds the custom target fuzz_all and runs every
# fuzz_* program for a bounded time (listed in <build>/fuzz_targets.txt).
function(zukron_add_fuzzer target)
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT zukron_engine)
  endif()
  zukron_foundation(${ARG_COMPONENT})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_definitions(${target} PRIVATE ZU_COMPONENT="${ARG_COMPONENT}")
  target_link_libraries(${target} PRIVATE ${ZUKRON_FOUNDATION_TARGET} ${ARG_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# zukron_check_exports(<target> <listfile>): a test that the dynamic symbols
# which the shared library or program <target> defines are exactly those in
# <listfile> (relative to the top of the source tree, e.g.
# exports/libzukron_engine.txt). The list holds one demangled symbol per line
# as `nm -D --defined-only -C` prints it ("zukron_start",
# "typeinfo for zuerr::Exception"), sorted byte-wise (LC_ALL=C); lines starting
# with '#' are comments. Symbols that are not our interface are ignored: those
# of the toolchain (sanitizer runtimes, linker markers), other libraries'
# versioned symbols and, in a program only, what the standard library's and
# Boost's headers mark visible. A shared library keeps all of that inside with
# its version script, so everything it exports must be listed.
# ZUKRON_UPDATE_EXPORTS=1 ctest -R exports_ rewrites the lists from the built
# files instead of comparing.
function(zukron_check_exports target listfile)
  get_filename_component(list ${listfile} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  get_target_property(type ${target} TYPE)
  set(kind program)
  if(type STREQUAL "SHARED_LIBRARY")
    set(kind library)
  endif()
  add_test(NAME exports_${target}
    COMMAND bash ${ZUKRON_CMAKE_DIR}/zukron_check_exports.sh $<TARGET_FILE:${target}> ${list}
            ${CMAKE_NM} ${kind})
  set_tests_properties(exports_${target} PROPERTIES LABELS exports)
endfunction()
set(ZUKRON_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Tests may be declared in any folder, also in those added before the top level
# turns testing on.
if(ZUKRON_TESTS)
  enable_testing()
endif()

# Collects every buildsystem target below <dir> into <out>.
function(_zukron_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zukron_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Runs once the whole tree is configured: aggregate targets for CI.
#   fuzz_all            every fuzz_* program (list in fuzz_targets.txt)
#   zukron_tsan_tests   every test program labelled "tsan"
#   zukron_rpc_tests    every program under tests/rpc (CI also builds and runs
#                       them against Debian's libthrift, ZUKRON_THRIFT=system)
#   bench_all           every program under bench/ (list in bench_targets.txt)
function(_zukron_finish)
  _zukron_all_targets(${CMAKE_SOURCE_DIR} targets)
  set(fuzzers "")
  set(benches "")
  set(rpc_tests "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    if(dir STREQUAL "${CMAKE_SOURCE_DIR}/tests/rpc")
      list(APPEND rpc_tests ${t})
    elseif(t MATCHES "^fuzz_")
      list(APPEND fuzzers ${t})
    elseif(dir MATCHES "^${CMAKE_SOURCE_DIR}/bench/")
      # Helper programs that benchmarks start are no benchmarks themselves.
      get_target_property(helper ${t} ZUKRON_BENCH_HELPER)
      if(NOT helper)
        list(APPEND benches ${t})
      endif()
    endif()
  endforeach()
  foreach(kind fuzz bench)
    set(lines "")
    set(names ${${kind}ers})
    if(kind STREQUAL "bench")
      set(names ${benches})
    endif()
    foreach(t IN LISTS names)
      string(APPEND lines "$<TARGET_FILE:${t}>\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${kind}_targets.txt CONTENT "${lines}")
    add_custom_target(${kind}_all)
    if(names)
      add_dependencies(${kind}_all ${names})
    endif()
  endforeach()
  get_property(tsan GLOBAL PROPERTY ZUKRON_TSAN_TARGETS)
  add_custom_target(zukron_tsan_tests)
  if(tsan)
    add_dependencies(zukron_tsan_tests ${tsan})
  endif()
  add_custom_target(zukron_rpc_tests)
  if(rpc_tests)
    add_dependencies(zukron_rpc_tests ${rpc_tests})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zukron_finish)
