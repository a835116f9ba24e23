# `make install`: the service with the libraries it loads from its own folder, the tools, the trace
# client library for applications (headers, CMake and pkg-config files), the docs and the systemd
# units: the service, its COM endpoint's socket unit and the message center. Called once every target of the build exists.
# Installed programs and libraries carry no debug sections; those are split off beside them
# (DIR/.debug/NAME.debug, found by the debugger through a debug link).
function(ovl_install_rules)
  set(installed "")
  # The service loads libhwid.so from its own folder only, so both go to the same place.
  foreach(t OVLService hwid ovl-msgcenter)
    if(TARGET ${t})
      install(TARGETS ${t} RUNTIME DESTINATION lib/ovl LIBRARY DESTINATION lib/ovl)
      list(APPEND installed "lib/ovl/$<TARGET_FILE_NAME:${t}>")
    endif()
  endforeach()
  if(TARGET ovlctl)
    install(TARGETS ovlctl RUNTIME DESTINATION bin)
    list(APPEND installed "bin/$<TARGET_FILE_NAME:ovlctl>")
  endif()
  if(TARGET ovlclient)
    install(TARGETS ovlclient LIBRARY DESTINATION lib NAMELINK_SKIP PUBLIC_HEADER DESTINATION include/ovl)
    install(TARGETS ovlclient LIBRARY DESTINATION lib NAMELINK_ONLY)
    list(APPEND installed "lib/$<TARGET_FILE_NAME:ovlclient>")
    set(OVL_CLIENT_SONAME "libovlclient.so.${PROJECT_VERSION_MAJOR}")
    configure_file(${PROJECT_SOURCE_DIR}/dist/ovlclient.pc.in ${PROJECT_BINARY_DIR}/dist/ovlclient.pc @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/dist/OVLClientConfig.cmake.in
                   ${PROJECT_BINARY_DIR}/dist/OVLClientConfig.cmake @ONLY)
    include(CMakePackageConfigHelpers)
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/dist/OVLClientConfigVersion.cmake
                                     VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/dist/ovlclient.pc DESTINATION lib/pkgconfig)
    install(FILES ${PROJECT_BINARY_DIR}/dist/OVLClientConfig.cmake
                  ${PROJECT_BINARY_DIR}/dist/OVLClientConfigVersion.cmake DESTINATION lib/cmake/OVLClient)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/ovlservice)

  # Split the debug sections off what was just installed.
  set(split ${PROJECT_BINARY_DIR}/dist/split-debug.cmake)
  file(GENERATE OUTPUT ${split} CONTENT "
set(files \"${installed}\")
foreach(f IN LISTS files)
  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\")
  get_filename_component(dir \"\${path}\" DIRECTORY)
  get_filename_component(name \"\${path}\" NAME)
  file(MAKE_DIRECTORY \"\${dir}/.debug\")
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${path}\" \"\${dir}/.debug/\${name}.debug\"
                  RESULT_VARIABLE rc1)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --remove-section=.gnu_debuglink
                          \"--add-gnu-debuglink=\${dir}/.debug/\${name}.debug\" \"\${path}\" RESULT_VARIABLE rc2)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR \"cannot split the debug sections off \${path}\")
  endif()
endforeach()
")
  install(SCRIPT ${split})

  # The units name the paths of this installation, so they are written when installing: the prefix
  # may be given then (cmake --install --prefix), and DESTDIR is not part of the installed paths.
  # The socket unit holds the endpoint of the class ZEL.Ovalith.1 (CLSID_Ovalith of service/OvalithIds.h).
  install(CODE "
set(OVL_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(OVL_INSTALL_LIBEXEC \"\${CMAKE_INSTALL_PREFIX}/lib/ovl\")
set(OVL_OVALITH_CLSID \"{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}\")
foreach(name ovlservice.service ovl-msgcenter.service ovlservice.socket)
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${name}\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/\${name}.in\" \"\${unit}\" @ONLY)
  file(CHMOD \"\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
endforeach()
")
endfunction()
