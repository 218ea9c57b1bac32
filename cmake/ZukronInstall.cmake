# Install rules for the deliverables and what an application or a plug-in
# needs to be built against them, in the product's current directory layout:
#   programs           <bindir>              zukrond, zutemporacli
#   shared libraries   <libdir>              libzukron_engine, _json, _rpc, _clientapi
#                                            (each lib<name>.so.1, the link name
#                                            lib<name>.so for building against it)
#   client classes     <libdir>/libzutempora.a (see below)
#   pkg-config files   <libdir>/pkgconfig    zukron_engine, zukron_json, zukron_rpc,
#                                            zukron_clientapi, zutempora
#   plug-in folders    <libdir>/zu-tempora/{timereferences,timekeepers,servos}
#                      (their presence selects the current layout)
#   runtime settings   <runstatedir>/zu-tempora/        runtime_kron.json
#   persistent         <localstatedir>/lib/zu-tempora/  kron.json
#   headers            <includedir>/zukron, <includedir>/zuerr, <includedir>/zuapal
# With CMAKE_INSTALL_PREFIX=/usr on Debian, GNUInstallDirs gives exactly the
# directories the product expects (/usr/bin, /usr/lib/x86_64-linux-gnu,
# /var/run, /var/lib). Plug-ins, the configuration tool and the closed
# system-configuration library are platform pieces, and the stand-ins under
# standins/ serve the tests only: none of them is installed.
# Included by the top-level CMakeLists.txt once every deliverable is defined;
# tests/install builds programs and a plug-in against what these rules install.

set(ZUKRON_INSTALL_PRODUCT_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zu-tempora)
set(ZUKRON_INSTALL_RUNSTATEDIR ${CMAKE_INSTALL_FULL_RUNSTATEDIR}/zu-tempora)
set(ZUKRON_INSTALL_SHAREDSTATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zu-tempora)

# The deliverables carry their installed run path already in the build tree,
# where the programs sit one folder below the libraries' folder as they do
# once installed. A build path padded for rewriting at install would hold
# empty entries, which the loader reads as the current directory.
foreach(program zukrond zutemporacli)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${program})
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}"
    BUILD_WITH_INSTALL_RPATH ON)
endforeach()

foreach(dir timereferences timekeepers servos)
  install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_PRODUCT_LIBDIR}/${dir} COMPONENT zukrond)
endforeach()
install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_RUNSTATEDIR} COMPONENT zukrond)
install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_SHAREDSTATEDIR} COMPONENT zukrond)

# One soname rule for the four libraries: lib<name>.so.<major>, the major of
# the project's version.
set(ZUKRON_LIBRARIES zukron_engine zukron_json zukron_rpc zukron_clientapi)
foreach(lib IN LISTS ZUKRON_LIBRARIES)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib}
    NAMELINK_COMPONENT dev)
endforeach()

# The client classes (zukron/zutempora.h) are inline over the zukronapi_
# exports, but they report through the status exception and the status guard
# of zuerr, which every deliverable compiles in hidden. An application that
# uses the classes links this archive of zuerr for its own copy, as the
# command-line tool compiles its own; its component name is "zutempora". The
# application names its own component for the zuerr headers it includes
# (ZU_COMPONENT, e.g. -DZU_COMPONENT='"myapp"'), as each deliverable does.
get_property(_zukron_foundation_sources GLOBAL PROPERTY ZUKRON_FOUNDATION_SOURCES)
list(FILTER _zukron_foundation_sources INCLUDE REGEX "/zuerr/[^/]*\\.cpp$")
add_library(zutempora STATIC ${_zukron_foundation_sources})
target_include_directories(zutempora PRIVATE ${PROJECT_SOURCE_DIR}/zuerr/include)
target_compile_definitions(zutempora PRIVATE ZU_COMPONENT="zutempora")
set_target_properties(zutempora PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
install(TARGETS zutempora ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

# Public headers: the exports of each library, the plug-in interface, the
# client classes, and the zuerr and zuapal headers they include.
set(_zukron_src ${PROJECT_SOURCE_DIR}/zukron_engine/source)
install(FILES
    ${_zukron_src}/zukron_engine/include/zukron/zukron_engine.h
    ${_zukron_src}/zukron_engine/include/zukron/zukron_plugin.h
    ${PROJECT_SOURCE_DIR}/settings_json/include/zukron/zukron_json.h
    ${_zukron_src}/zukron_rpc/include/zukron/zukron_rpc.h
    ${_zukron_src}/zukron_api/include/zukron/zukronapi.h
    ${_zukron_src}/zukron_api/include/zukron/zukron_service_files.h
    ${_zukron_src}/zukron_clientapi/include/zukron/zukronclientapi.h
    ${_zukron_src}/zukron_clientapi/include/zukron/zutempora.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zukron COMPONENT dev)
set(_zuerr_include ${PROJECT_SOURCE_DIR}/zuerr/include/zuerr)
install(FILES
    ${_zuerr_include}/export.h
    ${_zuerr_include}/status_record.h
    ${_zuerr_include}/status.h
    ${_zuerr_include}/json_writer.h
    ${_zuerr_include}/exception.h
    ${_zuerr_include}/details.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zuerr COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/zuapal/include/zuapal/HeapText.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zuapal COMPONENT dev)

# pkg-config files: `pkg-config --cflags --libs <name>` for each library.
function(_zukron_pkgconfig name description requires libs)
  set(text "prefix=${CMAKE_INSTALL_PREFIX}
libdir=${CMAKE_INSTALL_FULL_LIBDIR}
includedir=${CMAKE_INSTALL_FULL_INCLUDEDIR}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
")
  if(requires)
    string(APPEND text "Requires: ${requires}\n")
  endif()
  string(APPEND text "Libs: -L\${libdir} ${libs}\nCflags: -I\${includedir}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
_zukron_pkgconfig(zukron_engine
  "zukron engine: sessions, time-reference instances and the plug-in interface" "" -lzukron_engine)
_zukron_pkgconfig(zukron_json
  "zukron settings reader: engine sessions built from a settings file" zukron_engine -lzukron_json)
_zukron_pkgconfig(zukron_rpc "zukron local RPC service, server and client" "" -lzukron_rpc)
_zukron_pkgconfig(zukron_clientapi
  "zukron client library: handle-based and handle-free C exports" "" -lzukron_clientapi)
_zukron_pkgconfig(zutempora
  "zukron client classes (C++, zukron/zutempora.h) over the client library" zukron_clientapi -lzutempora)

if(ZUKRON_TESTS)
  add_test(NAME runpath_deliverables
    COMMAND bash ${ZUKRON_CMAKE_DIR}/zukron_check_runpath.sh
      $<TARGET_FILE:zukrond> $<TARGET_FILE:zutemporacli> $<TARGET_FILE:zukron_engine>
      $<TARGET_FILE:zukron_json> $<TARGET_FILE:zukron_rpc> $<TARGET_FILE:zukron_clientapi>)
  set_tests_properties(runpath_deliverables PROPERTIES LABELS exports)
endif()
