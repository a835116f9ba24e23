# What the Windows build takes from outside: SQLite's amalgamation made from Debian's source package,
# GoogleTest from its Debian source, and Boost's header-only parts from Debian's headers.
set(OVL_SQLITE_DIR ${CMAKE_BINARY_DIR}/third_party/sqlite)
if(NOT EXISTS ${OVL_SQLITE_DIR}/sqlite3.c)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh ${OVL_SQLITE_DIR} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "SQLite's amalgamation could not be made (scripts/fetch-sqlite.sh)")
  endif()
endif()
add_library(ovl_sqlite3 STATIC ${OVL_SQLITE_DIR}/sqlite3.c)
target_include_directories(ovl_sqlite3 SYSTEM PUBLIC ${OVL_SQLITE_DIR})
# The options Debian's Linux build has that the code relies on.
target_compile_definitions(ovl_sqlite3 PUBLIC SQLITE_THREADSAFE=1 PRIVATE SQLITE_ENABLE_COLUMN_METADATA
                           SQLITE_ENABLE_FTS5 SQLITE_ENABLE_JSON1 SQLITE_SECURE_DELETE)
target_compile_options(ovl_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS ovl_sqlite3)

# Boost's headers alone: /usr/include itself must not reach the cross compiler.
set(_boost ${CMAKE_BINARY_DIR}/third_party/boost-include)
file(MAKE_DIRECTORY ${_boost})
file(CREATE_LINK /usr/include/boost ${_boost}/boost SYMBOLIC)
add_library(ovl_boost INTERFACE)
target_include_directories(ovl_boost SYSTEM INTERFACE ${_boost})
target_compile_definitions(ovl_boost INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(ovl_boost INTERFACE ws2_32 mswsock)
add_library(Boost::boost ALIAS ovl_boost)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
foreach(_t gtest gtest_main gmock gmock_main)
  target_compile_options(${_t} PRIVATE -w)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} ALIAS ${_t})
  endif()
endforeach()
add_library(Threads::Threads INTERFACE IMPORTED)

# widl for the type library, and the system's stdole2.tlb (wine's) that it imports IDispatch from.
find_program(OVL_WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
find_path(OVL_STDOLE_DIR stdole2.tlb PATHS /usr/lib/i386-linux-gnu/wine/i386-windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
