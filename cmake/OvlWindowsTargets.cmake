# The folders of the Windows build, above platform/win.
add_subdirectory(servicelog)
add_subdirectory(store)
add_subdirectory(sysinfo)
add_subdirectory(upload)
add_subdirectory(logserver)
add_subdirectory(core)
add_subdirectory(engine)
