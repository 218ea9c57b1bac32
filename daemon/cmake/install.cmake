# Install rules for the deliverables and their public headers, in the
# product's current directory layout:
#   programs           <bindir>              zukrond, zutemporacli
#   shared libraries   <libdir>              libzukron_engine, _json, _rpc, _clientapi
#   plug-in folders    <libdir>/zu-tempora/{timereferences,timekeepers,servos}
#                      (their presence selects the current layout)
#   runtime settings   <runstatedir>/zu-tempora/        runtime_kron.json
#   persistent         <localstatedir>/lib/zu-tempora/  kron.json
#   headers            <includedir>/zukron, <includedir>/zuerr
# With CMAKE_INSTALL_PREFIX=/usr on Debian, GNUInstallDirs gives exactly the
# directories the product expects (/usr/bin, /usr/lib/x86_64-linux-gnu,
# /var/run, /var/lib). Plug-ins, the configuration tool and the closed
# system-configuration library are platform pieces and not installed here.
# The rules for targets of other folders run once the whole tree is
# configured, for those that exist.
include(GNUInstallDirs)

set(ZUKRON_INSTALL_PRODUCT_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zu-tempora)
set(ZUKRON_INSTALL_RUNSTATEDIR ${CMAKE_INSTALL_FULL_RUNSTATEDIR}/zu-tempora)
set(ZUKRON_INSTALL_SHAREDSTATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zu-tempora)

install(TARGETS zukrond RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zukrond)
set_target_properties(zukrond PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

foreach(dir timereferences timekeepers servos)
  install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_PRODUCT_LIBDIR}/${dir} COMPONENT zukrond)
endforeach()
install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_RUNSTATEDIR} COMPONENT zukrond)
install(DIRECTORY DESTINATION ${ZUKRON_INSTALL_SHAREDSTATEDIR} COMPONENT zukrond)

function(zukron_install_deliverables)
  foreach(lib zukron_engine zukron_json zukron_rpc zukron_clientapi)
    if(TARGET ${lib})
      install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib}
        NAMELINK_COMPONENT dev)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  if(TARGET zutemporacli)
    install(TARGETS zutemporacli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zutemporacli)
    set_target_properties(zutemporacli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()

  # Public headers: each stands alone with the two zuerr headers it names.
  set(src ${PROJECT_SOURCE_DIR})
  set(headers
    ${src}/zukron_engine/source/zukron_engine/include/zukron/zukron_engine.h
    ${src}/zukron_engine/source/zukron_engine/include/zukron/zukron_plugin.h
    ${src}/settings_json/include/zukron/zukron_json.h
    ${src}/zukron_engine/source/zukron_rpc/include/zukron/zukron_rpc.h
    ${src}/zukron_engine/source/zukron_api/include/zukron/zukronapi.h
    ${src}/zukron_engine/source/zukron_api/include/zukron/zukron_service_files.h)
  foreach(header IN LISTS headers)
    if(EXISTS ${header})
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zukron COMPONENT dev)
    endif()
  endforeach()
  install(FILES ${src}/zuerr/include/zuerr/export.h ${src}/zuerr/include/zuerr/status_record.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zuerr COMPONENT dev)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zukron_install_deliverables)
