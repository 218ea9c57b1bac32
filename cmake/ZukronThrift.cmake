# Thrift's C++ library and code generator for the RPC library.
#
# Debian's binary libthrift is built with TLS: every program whose libraries
# use it loads libssl and libcrypto, about half of a client's start-up cost,
# and its static archive is not position-independent, so it cannot go into a
# shared library. So by default (ZUKRON_THRIFT=source) Thrift's
# C++ library is built here, once per build tree, from Debian's own source
# package of the installed thrift-compiler's version, so that the generated
# code and the library are of one version:
# - fetched at configure time by apt itself through a private configuration
#   (zukron_fetch_thrift.sh), so apt verifies it against the Debian archive
#   keyring as it verifies an install; configure fails when it cannot be had;
# - built by Thrift's own build as a static, position-independent archive
#   without OpenSSL, libevent, zlib or Qt (only Boost's headers), with this
#   build's compilers, build type and instrumentation (sanitizers, fuzzing
#   coverage), so that Thrift's code is checked with ours and ThreadSanitizer
#   sees the synchronisation inside it, and with hidden symbols, which the
#   shared library that links it keeps inside.
# ZUKRON_THRIFT=system uses Debian's libthrift-dev instead (offline work; the
# programs then load libssl and libcrypto).
#
# Defines the target zukron::thrift and ZUKRON_THRIFT_COMPILER.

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

  set(root ${CMAKE_BINARY_DIR}/thrift)
  set(stamp ${root}/src/.zukron-source-version)
  set(unpacked "")
  if(EXISTS ${stamp})
    file(READ ${stamp} unpacked)
  endif()
  if(NOT unpacked STREQUAL source_version)
    message(STATUS "Fetching Debian's source package thrift ${source_version} through apt")
    execute_process(COMMAND bash ${ZUKRON_CMAKE_DIR}/zukron_fetch_thrift.sh ${source_version} ${root}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch and unpack Debian's source package thrift ${source_version} "
        "(see above). It is needed to build Thrift's C++ library without TLS; to build against "
        "Debian's libthrift-dev instead (offline), configure with -DZUKRON_THRIFT=system.")
    endif()
    file(WRITE ${stamp} ${source_version})
  endif()

  # The same instrumentation as this build's own objects (ZUKRON_INSTRUMENT_FLAGS
  # from Zukron.cmake), with UBSan's enum and vptr checks left out as for the
  # RPC code that includes Thrift's headers (zukron_rpc/CMakeLists.txt): the
  # server's code, Thrift's part of it too, runs while the process may be out
  # of descriptors.
  set(flags -fvisibility=hidden -fvisibility-inlines-hidden ${ZUKRON_INSTRUMENT_FLAGS})
  if(ZUKRON_SANITIZE MATCHES "undefined")
    list(APPEND flags -fno-sanitize=enum,vptr)
  endif()
  list(JOIN flags " " flags)

  set(install ${root}/install)
  set(archive ${install}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}thrift${CMAKE_STATIC_LIBRARY_SUFFIX})
  set(build_type ${CMAKE_BUILD_TYPE})
  if(NOT build_type)
    set(build_type None)
  endif()
  set(no_packages OpenSSL ZLIB Libevent Qt5 GLIB Java Gradle Ant PythonInterp PythonLibs)
  list(TRANSFORM no_packages PREPEND -DCMAKE_DISABLE_FIND_PACKAGE_)
  list(TRANSFORM no_packages APPEND =ON)

  include(ExternalProject)
  ExternalProject_Add(zukron_thrift_build
    TMP_DIR ${root}/tmp
    STAMP_DIR ${root}/stamp
    SOURCE_DIR ${root}/src
    BINARY_DIR ${root}/build
    INSTALL_DIR ${install}
    CMAKE_ARGS
      -Wno-dev
      -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DCMAKE_BUILD_TYPE=${build_type}
      -DCMAKE_DEBUG_POSTFIX=
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_CXX_STANDARD=${CMAKE_CXX_STANDARD}
      -DCMAKE_C_FLAGS=${flags}
      -DCMAKE_CXX_FLAGS=${flags}
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DBUILD_SHARED_LIBS=OFF
      -DBUILD_COMPILER=OFF
      -DBUILD_TESTING=OFF
      -DBUILD_TUTORIALS=OFF
      -DWITH_CPP=ON
      -DWITH_OPENSSL=OFF
      -DWITH_LIBEVENT=OFF
      -DWITH_ZLIB=OFF
      -DWITH_QT5=OFF
      -DWITH_C_GLIB=OFF
      -DWITH_AS3=OFF
      -DWITH_JAVA=OFF
      -DWITH_JAVASCRIPT=OFF
      -DWITH_NODEJS=OFF
      -DWITH_PYTHON=OFF
      ${no_packages}
    BUILD_BYPRODUCTS ${archive}
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_INSTALL ON
    LOG_OUTPUT_ON_FAILURE ON)

  # The headers are installed by the build; the folder exists from now on so
  # that the target may name it.
  file(MAKE_DIRECTORY ${install}/include)
  add_library(zukron_thrift_archive STATIC IMPORTED GLOBAL)
  set_target_properties(zukron_thrift_archive PROPERTIES
    IMPORTED_LOCATION ${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${install}/include
    INTERFACE_COMPILE_DEFINITIONS THRIFT_STATIC_DEFINE
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  add_dependencies(zukron_thrift_archive zukron_thrift_build)
  add_library(zukron::thrift ALIAS zukron_thrift_archive)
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
