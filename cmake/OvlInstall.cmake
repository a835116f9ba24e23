# `make install`: the service with the libraries it loads from its own folder, the tools, and the
# systemd unit. Called once every target of the build exists.
function(ovl_install_rules)
  set(libexec ${CMAKE_INSTALL_PREFIX}/lib/ovl)
  # The service loads libhwid.so from its own folder only, so both go to the same place.
  foreach(t OVLService hwid ovl-msgcenter)
    if(TARGET ${t})
      install(TARGETS ${t} RUNTIME DESTINATION lib/ovl LIBRARY DESTINATION lib/ovl)
    endif()
  endforeach()
  if(TARGET ovlctl)
    install(TARGETS ovlctl RUNTIME DESTINATION bin)
  endif()
  set(OVL_INSTALL_LIBEXEC ${libexec})
  configure_file(${PROJECT_SOURCE_DIR}/dist/ovlservice.service.in ${PROJECT_BINARY_DIR}/dist/ovlservice.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/ovlservice.service DESTINATION lib/systemd/system)
endfunction()
