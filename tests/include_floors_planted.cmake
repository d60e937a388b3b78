# Plants an include that runs back up (the client's link reaching for the accounting) into a copy
# of src/ and expects include_floors_check.cmake to name it.
# Run as: cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch directory> -P include_floors_planted.cmake
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/src DESTINATION ${WORK_DIR})
file(APPEND ${WORK_DIR}/src/client/link.cpp "#include \"accounting/survey.h\"\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/include_floors_check.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK_DIR})
if(result EQUAL 0 OR NOT output MATCHES "src/client/link.cpp: \"accounting/survey.h\"")
  message(FATAL_ERROR "the planted include was not named (exit ${result}):\n${output}")
endif()
message(STATUS "the planted include was named")
