# Thrift's C++ library and code generator for the RPC library.
#
# Debian's binary libthrift is built with TLS: every program whose libraries
# use it loads libssl and libcrypto, about half of a client's start-up cost,
# and its static archive is not position-independent, so it cannot go into a
# shared library. So by default (ZUKRON_THRIFT=source) the part of Thrift's
# C++ library that the programs link is compiled here from Debian's own source
# package of the installed thrift-compiler's version, so that the generated
# code and the library are of one version:
# - fetched at configure time by apt itself through a private configuration
#   (zukron_fetch_thrift.sh), so apt verifies it against the Debian archive
#   keyring as it verifies an install; configure fails when it cannot be had;
# - once per checkout, into out/thrift-source, which every build tree of the
#   checkout shares (the script's lock and its rename into place let two
#   trees be configured at once);
# - only the files that the programs link (listed below), compiled as the
#   static, position-independent library zukron_thrift with hidden symbols,
#   which the shared library that links it keeps inside, with this build's
#   compilers, flags, build type and instrumentation (sanitizers, fuzzing
#   coverage), so that Thrift's code is checked with ours and ThreadSanitizer
#   sees the synchronisation inside it; no OpenSSL, libevent or zlib (only
#   Boost's headers). Thrift's config header comes from Thrift's own checks.
# ZUKRON_THRIFT=system uses Debian's libthrift-dev instead (offline work, and
# a distribution's packaging; the programs then load libssl and libcrypto).
#
# Defines the target zukron::thrift and ZUKRON_THRIFT_COMPILER.

# Thrift's sources that the programs link, under lib/cpp/src/thrift: the eight
# that libzukron_rpc pulls in, and the socket transport of the benchmark's
# attacking client. The linker takes from the archive only what a program
# needs. A program that needs another of Thrift's classes adds its file here
# (an undefined reference to it says which).
set(ZUKRON_THRIFT_SOURCES
  TApplicationException.cpp
  TOutput.cpp
  async/TConcurrentClientSyncInfo.cpp
  concurrency/Monitor.cpp
  concurrency/Mutex.cpp
  protocol/TProtocol.cpp
  transport/TBufferTransports.cpp
  transport/TTransportException.cpp
  transport/SocketCommon.cpp
  transport/TSocket.cpp)

# Writes thrift/config.h, which Thrift's headers include, under <out> by
# Thrift's own checks (build/cmake/ConfigureChecks.cmake, the part of its
# build that writes the header), run with this tree's compilers. The checks
# expect to run at the top of Thrift's own tree, and add <out> to the include
# path of the folder that runs them; zukron_thrift names <out> itself.
function(_zukron_thrift_config_header src version out)
  set(CMAKE_CURRENT_SOURCE_DIR ${src})
  set(CMAKE_CURRENT_BINARY_DIR ${out})
  set(thrift_VERSION ${version})
  set(PACKAGE_VERSION ${version})
  set(CMAKE_REQUIRED_QUIET ON)
  get_directory_property(includes INCLUDE_DIRECTORIES)
  include(${src}/build/cmake/ConfigureChecks.cmake)
  set_directory_properties(PROPERTIES INCLUDE_DIRECTORIES "${includes}")
endfunction()

function(_zukron_thrift)
  set(ZUKRON_THRIFT "source" CACHE STRING
    "Thrift's C++ library: 'source' (built from Debian's source package, fetched through apt) or 'system' (Debian's libthrift-dev)")
  set_property(CACHE ZUKRON_THRIFT PROPERTY STRINGS source system)

  find_program(ZUKRON_THRIFT_COMPILER thrift REQUIRED)
  execute_process(COMMAND ${ZUKRON_THRIFT_COMPILER} --version
    OUTPUT_VARIABLE compiler_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^Thrift version ([^ ]+).*$" "\\1" ZUKRON_THRIFT_COMPILER_VERSION "${compiler_version}")

  if(ZUKRON_THRIFT STREQUAL "system")
    pkg_check_modules(ZUKRON_THRIFT_SYSTEM REQUIRED IMPORTED_TARGET GLOBAL thrift)
    if(NOT ZUKRON_THRIFT_SYSTEM_VERSION STREQUAL ZUKRON_THRIFT_COMPILER_VERSION)
      message(FATAL_ERROR "libthrift ${ZUKRON_THRIFT_SYSTEM_VERSION} does not match the code generator "
        "${ZUKRON_THRIFT_COMPILER} (${ZUKRON_THRIFT_COMPILER_VERSION})")
    endif()
    add_library(zukron::thrift ALIAS PkgConfig::ZUKRON_THRIFT_SYSTEM)
    return()
  endif()
  if(NOT ZUKRON_THRIFT STREQUAL "source")
    message(FATAL_ERROR "ZUKRON_THRIFT is 'source' or 'system', not '${ZUKRON_THRIFT}'")
  endif()

  # The source package of the installed generator.
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" thrift-compiler
    OUTPUT_VARIABLE source RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT source MATCHES "^thrift ")
    message(FATAL_ERROR "Debian's package thrift-compiler is not installed (scripts/install-deps.sh "
      "installs it); its version chooses the Thrift source package that is built")
  endif()
  string(REGEX REPLACE "^thrift " "" source_version "${source}")
  # Upstream version: no epoch, no Debian revision.
  string(REGEX REPLACE "^[0-9]+:" "" upstream_version "${source_version}")
  string(REGEX REPLACE "-[^-]*$" "" upstream_version "${upstream_version}")
  if(NOT upstream_version STREQUAL ZUKRON_THRIFT_COMPILER_VERSION)
    message(FATAL_ERROR "${ZUKRON_THRIFT_COMPILER} says version '${ZUKRON_THRIFT_COMPILER_VERSION}', "
      "but the package thrift-compiler is of ${source_version}")
  endif()

  # The tree of an earlier build of the whole library in this build tree.
  if(EXISTS ${CMAKE_BINARY_DIR}/thrift/src/.zukron-source-version)
    file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/thrift)
  endif()

  set(cache ${CMAKE_SOURCE_DIR}/out/thrift-source)
  set(src ${cache}/thrift-${source_version})
  if(NOT IS_DIRECTORY ${src})
    message(STATUS "Fetching Debian's source package thrift ${source_version} through apt into ${cache}")
    execute_process(COMMAND bash ${ZUKRON_CMAKE_DIR}/zukron_fetch_thrift.sh ${source_version} ${cache}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch and unpack Debian's source package thrift ${source_version} "
        "(see above). It is needed to build Thrift's C++ library without TLS; to build against "
        "Debian's libthrift-dev instead (offline), configure with -DZUKRON_THRIFT=system.")
    endif()
  endif()

  set(config ${CMAKE_BINARY_DIR}/thrift-config)
  _zukron_thrift_config_header(${src} ${upstream_version} ${config})

  list(TRANSFORM ZUKRON_THRIFT_SOURCES PREPEND ${src}/lib/cpp/src/thrift/ OUTPUT_VARIABLE sources)
  add_library(zukron_thrift STATIC ${sources})
  # Debian's code as it is: its own warnings are not this project's, and its
  # headers are system headers to the code that includes them.
  target_include_directories(zukron_thrift SYSTEM PUBLIC ${src}/lib/cpp/src ${config})
  target_compile_definitions(zukron_thrift
    PUBLIC THRIFT_STATIC_DEFINE
    PRIVATE __STDC_FORMAT_MACROS __STDC_LIMIT_MACROS)
  # The same instrumentation as this build's own objects (ZUKRON_INSTRUMENT_FLAGS
  # from Zukron.cmake) without its warning flags, with UBSan's enum and vptr
  # checks left out as for the RPC code that includes Thrift's headers
  # (zukron_rpc/CMakeLists.txt): the server's code, Thrift's part of it too,
  # runs while the process may be out of descriptors.
  set(options ${ZUKRON_INSTRUMENT_FLAGS})
  if(ZUKRON_SANITIZE MATCHES "undefined")
    list(APPEND options -fno-sanitize=enum,vptr)
  endif()
  set_target_properties(zukron_thrift PROPERTIES
    COMPILE_OPTIONS "${options}"
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(zukron_thrift PUBLIC Threads::Threads)
  add_library(zukron::thrift ALIAS zukron_thrift)
endfunction()

if(NOT TARGET zukron::thrift)
  _zukron_thrift()
endif()

# zukron_check_no_tls(<target>...): a test that the shared libraries or
# programs <target>, with everything they load, need no TLS library and no
# shared Thrift (with ZUKRON_THRIFT=system they do, so there is no test then).
function(zukron_check_no_tls)
  if(NOT ZUKRON_TESTS OR NOT ZUKRON_THRIFT STREQUAL "source")
    return()
  endif()
  set(files "")
  foreach(target IN LISTS ARGN)
    list(APPEND files $<TARGET_FILE:${target}>)
  endforeach()
  list(GET ARGN 0 first)
  add_test(NAME no_tls_${first}
    COMMAND bash ${ZUKRON_CMAKE_DIR}/zukron_check_no_tls.sh ${files})
  set_tests_properties(no_tls_${first} PROPERTIES LABELS exports)
endfunction()
