# ovl_library(NAME DEPS...): a static library of every .cpp in the calling folder. In the Windows
# build a file of the same name in the folder's win/ takes the place of each one there is.
function(ovl_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB _win CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*.cpp)
    foreach(_w ${_win})
      get_filename_component(_n ${_w} NAME)
      list(REMOVE_ITEM _src ${CMAKE_CURRENT_SOURCE_DIR}/${_n})
      list(APPEND _src ${_w})
    endforeach()
  endif()
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# The version stamp every executable carries (read back by GetFileVersionInfoA).
set(OVL_STAMP_SRC ${CMAKE_BINARY_DIR}/generated/ovl_version_stamp.c)
if(NOT OVL_FILE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "OVL_FILE_VERSION must be four numbers such as 3.0.0.1, not '${OVL_FILE_VERSION}'")
endif()
string(REPLACE "." ";" _v "${OVL_FILE_VERSION}")
foreach(_i RANGE 3)
  list(GET _v ${_i} _n)
  if(_n GREATER 65535)
    message(FATAL_ERROR "OVL_FILE_VERSION: each number must be at most 65535, not ${_n}")
  endif()
  math(EXPR _k "${_i} + 1")
  math(EXPR OVL_V${_k} "${_n}")  # drops leading zeros, which C would read as octal
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/version_stamp.c.in ${OVL_STAMP_SRC} @ONLY)

# ovl_executable(NAME [NOSTAMP] SOURCES... LIBS ...): a program in build/bin.
function(ovl_executable name)
  cmake_parse_arguments(A "NOSTAMP" "" "SOURCES;LIBS" ${ARGN})
  if(A_NOSTAMP)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES} ${OVL_STAMP_SRC})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# ovl_test(NAME [TSAN] [SERIAL PATTERN] LIBS...): one GoogleTest program of every .cpp in the calling
# folder. TSAN marks suites of threaded code that the ThreadSanitizer run takes too. SERIAL names the
# cases (a gtest filter) that need the machine to themselves, such as fixed ports.
function(ovl_test name)
  cmake_parse_arguments(A "TSAN" "SERIAL" "" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src OR OVL_FUZZ)
    return()
  endif()
  # The ThreadSanitizer run takes only the threaded suites: the others are not built there.
  if(OVL_SANITIZE STREQUAL "thread" AND NOT A_TSAN)
    return()
  endif()
  add_executable(${name} ${_src} ${OVL_STAMP_SRC})
  target_link_libraries(${name} PRIVATE ovl_testharness ${A_UNPARSED_ARGUMENTS} GTest::gtest_main GTest::gmock)
  # One label per suite: a list would be split on its way through test discovery.
  set(_label unit)
  if(A_TSAN)
    set(_label tsan)
  endif()
  if(A_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${A_SERIAL}"
                         PROPERTIES TIMEOUT 300 LABELS ${_label})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${A_SERIAL}"
                         PROPERTIES TIMEOUT 300 LABELS ${_label} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT 300 LABELS ${_label})
  endif()
endfunction()

# ovl_fuzzer(NAME SOURCES... LIBS ...): a libFuzzer program, built only with OVL_FUZZ.
add_custom_target(fuzzers)
function(ovl_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT OVL_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_dependencies(fuzzers ${name})
endfunction()
