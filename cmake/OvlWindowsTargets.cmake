# The folders of the Windows build, above platform/win.
add_subdirectory(servicelog)
add_subdirectory(store)
add_subdirectory(sysinfo)
add_subdirectory(upload)
add_subdirectory(logserver)
add_subdirectory(core)
add_subdirectory(engine)
add_subdirectory(service)
add_subdirectory(peers/hwid)
add_subdirectory(peers/msgcenter)
add_subdirectory(tools)

# The unit tests that run on Windows: the suites' cases that need no Linux-only stand-in, and the
# cases of the Windows side itself. scripts/test-windows.sh runs every program of the list.
add_library(ovl_testharness STATIC tests/harness/win/ovltest.cpp tests/harness/files.cpp tests/harness/sqlite_reader.cpp)
target_include_directories(ovl_testharness BEFORE PUBLIC ${PROJECT_SOURCE_DIR}/tests/harness/win/include)
target_include_directories(ovl_testharness PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(ovl_testharness PUBLIC OVL_BIN_DIR="." OVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(ovl_testharness PUBLIC GTest::gtest SQLite::SQLite3 ovl_platform_core)
set(OVL_WIN_TESTS "")
function(ovl_win_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  add_executable(${name} ${A_SOURCES} ${OVL_STAMP_SRC})
  target_link_libraries(${name} PRIVATE ovl_testharness ${A_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE OVL_TEST_FILE_VERSION="${OVL_FILE_VERSION}"
                             OVL_TEST_DEFAULT_CIPHER_KEY="${OVL_DEFAULT_CIPHER_KEY}")
  set(OVL_WIN_TESTS ${OVL_WIN_TESTS} ${name} PARENT_SCOPE)
endfunction()
ovl_win_test(store_tests SOURCES store/test_accepted_mark.cpp store/test_concurrency.cpp store/test_csqlite.cpp store/test_schema.cpp
             store/test_table_names.cpp LIBS ovl_store)
ovl_win_test(upload_tests SOURCES upload/test_aes.cpp upload/test_protocol.cpp win/test_winhttp.cpp LIBS ovl_upload)
ovl_win_test(scheduler_tests SOURCES scheduler/test_strategies.cpp LIBS ovl_upload ovl_store)
ovl_win_test(sysinfo_tests SOURCES sysinfo/test_regkey.cpp platform/test_registry_text.cpp win/test_machine.cpp win/test_hwid.cpp
             LIBS ovl_sysinfo)
add_dependencies(sysinfo_tests hwid)
ovl_win_test(core_tests SOURCES core/test_framing.cpp LIBS ovl_core)
# The message center's admin calls: their framing, the admin pipe and its owner check.
ovl_win_test(msgcenter_tests SOURCES core/test_admin_framing.cpp win/test_adminpipe.cpp LIBS ovl_msgcenter)
ovl_win_test(logserver_tests SOURCES logserver/test_framer.cpp logserver/test_logmessage.cpp LIBS ovl_logserver)
# The Windows side of platform/ that ovlctl.exe's status reads.
ovl_win_test(platform_tests SOURCES win/test_localserver.cpp LIBS ovl_com)
file(WRITE ${CMAKE_BINARY_DIR}/windows-tests.txt "")
foreach(_t ${OVL_WIN_TESTS})
  file(APPEND ${CMAKE_BINARY_DIR}/windows-tests.txt "${_t}\n")
endforeach()

# The install folder (make windows lays it out in build-win32/install): the programs' folder.
install(TARGETS OVLService ovlctl hwid RUNTIME DESTINATION . LIBRARY DESTINATION .)
# The client library for applications: the DLL beside the programs, its import library and headers.
install(TARGETS ovlclient RUNTIME DESTINATION . ARCHIVE DESTINATION lib PUBLIC_HEADER DESTINATION include/ovl)
install(TARGETS ovl-msgcenter RUNTIME DESTINATION .)
