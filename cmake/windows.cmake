# The Windows build. Debian offers no libboinc for mingw-w64, so only what needs none of it is
# built here: the platform layer, the GPU probes and detection, their tests and the fake vendor
# libraries. Everything is linked statically, so the programs need no mingw runtime DLL.
set(WINDOWS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/windows-include)

# cal.cpp needs only cal_boinc.h; the Linux config.h beside it must stay off this include path.
find_file(CAL_BOINC_HEADER cal_boinc.h PATHS /usr/include/boinc NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
configure_file(${CAL_BOINC_HEADER} ${WINDOWS_INCLUDE_DIR}/cal_boinc.h COPYONLY)
# The Khronos OpenCL headers, for the fake OpenCL library only.
file(GLOB OPENCL_HEADERS /usr/include/CL/cl.h /usr/include/CL/cl_platform.h
  /usr/include/CL/cl_version.h)
file(COPY ${OPENCL_HEADERS} DESTINATION ${WINDOWS_INCLUDE_DIR}/CL)

add_link_options(-static)

# Every platform source but the POSIX ones, so that functions added later are built too.
file(GLOB PLATFORM_SOURCES CONFIGURE_DEPENDS src/platform/*.cpp)
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "/posix[^/]*\\.cpp$")
file(GLOB GPU_SOURCES CONFIGURE_DEPENDS src/host/gpu/*.cpp)
add_library(sondrel_windows_core STATIC ${PLATFORM_SOURCES} ${GPU_SOURCES} src/frame/text.cpp)
target_include_directories(sondrel_windows_core PUBLIC ${CMAKE_SOURCE_DIR}/src
  PRIVATE ${WINDOWS_INCLUDE_DIR})
target_link_libraries(sondrel_windows_core PUBLIC ws2_32)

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

# The tests run GPU detection in a child started from this program in place of sondrel.exe.
add_executable(sondrel_gpu_child ${TESTS_DIR}/support/windows/gpu_detection_child.cpp)
target_link_libraries(sondrel_gpu_child PRIVATE sondrel_windows_core)

add_library(sondrel_test_support STATIC ${TESTS_DIR}/support/temp_dir.cpp)
target_include_directories(sondrel_test_support PUBLIC ${TESTS_DIR})
target_link_libraries(sondrel_test_support PUBLIC sondrel_windows_core gtest gmock)
target_compile_definitions(sondrel_test_support PUBLIC
  SONDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  SONDREL_FIXTURES_DIR="${TESTS_DIR}/fixtures"
  SONDREL_TEST_BINARY_DIR="${TESTS_BINARY_DIR}"
  SONDREL_BINARY="$<TARGET_FILE:sondrel_gpu_child>")
add_dependencies(sondrel_test_support sondrel_gpu_child)

# Wine puts its own OpenCL.dll in place of any DLL of that name unless told not to.
set(WINDOWS_TEST_ENVIRONMENT WINEDLLOVERRIDES=opencl=n)
# A process that wine ends on a fault it cannot deliver exits with status 0, so a test passes
# only when GoogleTest itself says that its one test passed.
set(WINDOWS_TEST_PASSED "\\[  PASSED  \\] 1 test\\.")

# Test files named *_posix_test.cpp exercise POSIX-only behaviour and are left out here.
foreach(subsystem platform host/gpu)
  string(REPLACE "/" "_" name ${subsystem})
  file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${TESTS_DIR}/${subsystem}/*_test.cpp)
  list(FILTER TEST_SOURCES EXCLUDE REGEX "_posix_test\\.cpp$")
  if(TEST_SOURCES)
    add_executable(${name}_tests ${TEST_SOURCES})
    target_link_libraries(${name}_tests PRIVATE sondrel_test_support gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 120 LABELS ${name} ENVIRONMENT "${WINDOWS_TEST_ENVIRONMENT}"
      PASS_REGULAR_EXPRESSION "${WINDOWS_TEST_PASSED}")
  endif()
endforeach()

# No file outside src/platform/ includes an operating-system header (run by CMake itself).
add_test(NAME os_headers_stay_in_platform
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${TESTS_DIR}/os_headers_check.cmake)

# The fake vendor libraries, built under the Windows file names.
add_subdirectory(${TESTS_DIR}/fakes/gpu ${TESTS_BINARY_DIR}/fakes/gpu)
