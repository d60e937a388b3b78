# The Windows build: sondrel.exe, the whole program, and its tests, cross-compiled with
# mingw-w64 (cmake/mingw-w64-x86_64.cmake) against libboinc, libboinc_api and pugixml built here
# from their sources (cmake/windows-third-party.cmake). Everything is linked statically, so the
# programs need no DLL beyond the system's own.
include(${CMAKE_CURRENT_LIST_DIR}/windows-third-party.cmake)

set(WINDOWS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/windows-include)
# The Khronos OpenCL headers, for the fake OpenCL library of the tests only.
file(GLOB OPENCL_HEADERS /usr/include/CL/cl.h /usr/include/CL/cl_platform.h
  /usr/include/CL/cl_version.h)
file(COPY ${OPENCL_HEADERS} DESTINATION ${WINDOWS_INCLUDE_DIR}/CL)

add_link_options(-static)

# Every source as on Linux, but with the Windows platform layer (every src/platform/*.cpp but the
# POSIX ones, so that functions added later are built too).
file(GLOB_RECURSE SONDREL_SOURCES CONFIGURE_DEPENDS src/*.cpp)
list(FILTER SONDREL_SOURCES EXCLUDE REGEX "src/main\\.cpp$")
list(FILTER SONDREL_SOURCES EXCLUDE REGEX "src/(journal|record)/")
list(FILTER SONDREL_SOURCES EXCLUDE REGEX "src/platform/posix[^/]*\\.cpp$")

add_library(sondrel_core STATIC ${SONDREL_SOURCES})
target_include_directories(sondrel_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
add_subdirectory(${CMAKE_SOURCE_DIR}/src/record ${CMAKE_BINARY_DIR}/src/record)
target_link_libraries(sondrel_core PUBLIC boinc_api boinc pugixml::pugixml ws2_32)
# Most sources reach BOINC's GUI RPC client or API, whose headers pull in all of windows.h;
# they and the C++ library headers the sources use most are compiled once.
target_precompile_headers(sondrel_core PRIVATE
  [["gui_rpc_client.h"]] [["boinc_api.h"]] <pugixml.hpp>
  <string> <string_view> <vector> <map> <unordered_map> <algorithm> <cstdio> <cstring>)
# Not for the platform layer, which includes the system headers its own way, nor for the GPU
# probes, which declare the vendor types themselves.
file(GLOB NO_PCH_SOURCES CONFIGURE_DEPENDS src/platform/*.cpp src/host/gpu/*.cpp)
set_source_files_properties(${NO_PCH_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

add_executable(sondrel src/main.cpp)
target_link_libraries(sondrel PRIVATE sondrel_core)

if(NOT SONDREL_TESTS)
  return()
endif()
enable_testing()
include(GoogleTest)

# GoogleTest from Debian's source package, built with the cross compiler.
set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
set(TESTS_BINARY_DIR ${CMAKE_BINARY_DIR}/tests)

# The test support that the Windows tests use (signals, Chromium and the database server are
# POSIX-only), and the journal's record descriptions and check, which the writers' tests hold
# their lines against.
set(WINDOWS_SUPPORT_SOURCES temp_dir fixture_world process_state record_lines task_world
  virtual_clock free_port program)
list(TRANSFORM WINDOWS_SUPPORT_SOURCES PREPEND ${TESTS_DIR}/support/)
list(TRANSFORM WINDOWS_SUPPORT_SOURCES APPEND .cpp)
add_library(sondrel_test_support STATIC ${WINDOWS_SUPPORT_SOURCES}
  ${TESTS_DIR}/fakes/fake_rpc_server.cpp)
target_include_directories(sondrel_test_support PUBLIC ${TESTS_DIR})
target_link_libraries(sondrel_test_support PUBLIC sondrel_core sondrel_record gtest gmock)
target_compile_definitions(sondrel_test_support PUBLIC
  SONDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  SONDREL_FIXTURES_DIR="${TESTS_DIR}/fixtures"
  SONDREL_TEST_BINARY_DIR="${TESTS_BINARY_DIR}"
  SONDREL_BINARY="$<TARGET_FILE:sondrel>")
add_dependencies(sondrel_test_support sondrel)

# Wine puts its own OpenCL.dll in place of any DLL of that name unless told not to.
set(WINDOWS_TEST_ENVIRONMENT WINEDLLOVERRIDES=opencl=n)
# A process that wine ends on a fault it cannot deliver exits with status 0, so a test passes
# only when GoogleTest itself says that its one test passed.
set(WINDOWS_TEST_PASSED "\\[  PASSED  \\] 1 test\\.")

# One test binary per subsystem, as on Linux. Test files named *_posix_test.cpp exercise
# POSIX-only behaviour and are left out here; the end-to-end tests drive Debian's boinc-client
# and the Linux program (the Windows program meets the real client in the equivalence test).
foreach(subsystem platform frame client host accounting)
  file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${TESTS_DIR}/${subsystem}/*_test.cpp)
  list(FILTER TEST_SOURCES EXCLUDE REGEX "_posix_test\\.cpp$")
  if(TEST_SOURCES)
    add_executable(${subsystem}_tests ${TEST_SOURCES})
    target_link_libraries(${subsystem}_tests PRIVATE sondrel_test_support gtest_main)
    gtest_discover_tests(${subsystem}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS ${subsystem} ENVIRONMENT "${WINDOWS_TEST_ENVIRONMENT}"
      PASS_REGULAR_EXPRESSION "${WINDOWS_TEST_PASSED}")
  endif()
endforeach()

# The journal's record format, whose tests link the record library alone, as on Linux.
add_subdirectory(${TESTS_DIR}/record ${TESTS_BINARY_DIR}/record)

# No file outside src/platform/ includes an operating-system header (run by CMake itself).
add_test(NAME os_headers_stay_in_platform
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${TESTS_DIR}/os_headers_check.cmake)

# The fake vendor libraries, built under the Windows file names.
add_subdirectory(${TESTS_DIR}/fakes/gpu ${TESTS_BINARY_DIR}/fakes/gpu)
