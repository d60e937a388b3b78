# Fails when a file under src/ includes a header of a floor above its own. The floors, from the
# ground up:
#   platform   the operating system's door
#   record     the journal's record format, shared by the task's writers and the project's reader
#   frame      the task's process-wide objects, clock, options, messages and journal file
#   client     the link to the BOINC client and its state document
#   host       the host's description and GPU inventory
#   accounting the surveys, run accounting and records of finished and new tasks
#   journal    the project's program (check, import, report)
# A floor reaches down, never up or sideways into the project's program. The cycle driver and
# the start-up drive every subsystem from the task frame, and the cache ownership that start-up
# takes asks the client; these three files, and main.cpp, which ties the program together, are
# the named exceptions.
# Run as: cmake -DSOURCE_DIR=<source tree> -P include_floors_check.cmake
cmake_minimum_required(VERSION 3.16)
set(floor_platform "platform")
set(floor_record "record")
set(floor_frame "platform;record;frame")
set(floor_client "platform;record;frame;client")
set(floor_host "platform;record;frame;client;host")
set(floor_accounting "platform;record;frame;client;host;accounting")
set(floor_journal "platform;record;journal")
set(floors platform record frame client host accounting journal)
# The files of the frame that drive the subsystems, and what each may reach besides its floor.
set(driver_files "frame/driver.cpp;frame/startup.cpp;frame/ownership.cpp")
set(driver_reach "client;host;accounting")
# Headers of the frame that only the drivers and main.cpp include.
set(driver_headers "frame/driver.h;frame/startup.h")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
set(offenders "")
set(checked 0)
foreach(source ${sources})
  if(source STREQUAL "main.cpp")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT folder IN_LIST floors)
    string(APPEND offenders "\n  src/${source}: in a folder with no floor (add it to this check)")
    continue()
  endif()
  set(allowed ${floor_${folder}})
  set(is_driver FALSE)
  if(source IN_LIST driver_files)
    set(is_driver TRUE)
    list(APPEND allowed ${driver_reach})
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(header "${CMAKE_MATCH_1}")
    string(REGEX MATCH "^[^/]+/" header_folder "${header}")
    string(REGEX REPLACE "/$" "" header_folder "${header_folder}")
    # A quoted include without one of src's folders is a library's (BOINC's, pugixml's).
    if(NOT header_folder IN_LIST floors)
      continue()
    endif()
    if(NOT header_folder IN_LIST allowed)
      string(APPEND offenders "\n  src/${source}: \"${header}\" (${folder} may reach ${allowed})")
    elseif(header IN_LIST driver_headers AND NOT is_driver)
      string(APPEND offenders "\n  src/${source}: \"${header}\" (only the drivers and main.cpp)")
    endif()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "includes that run against the floors:${offenders}")
endif()
message(STATUS "${checked} files under src/ checked: every include reaches down")
