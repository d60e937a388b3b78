# Fails when a file outside src/platform/ includes an operating-system header: the rest of the
# program reaches the system only through platform/platform.h, so it builds for every system.
# Run as: cmake -DSOURCE_DIR=<source tree> -P os_headers_check.cmake
# An angle-bracket header whose name has a directory or ends in .h is taken as the system's
# (the C++ library's headers have neither); quoted includes are checked against the system
# headers that a quoted include could still reach.
set(quoted_system_headers "^(windows|winsock2?|ws2tcpip|winbase|direct|io|intrin|process|unistd|dlfcn|signal|pthread|fcntl|setjmp)\\.h$")
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
set(offenders "")
foreach(source ${sources})
  if(source MATCHES "/src/platform/")
    continue()
  endif()
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      # The database client libraries of sondrel-journal (BOINC's MariaDB among them),
      # OpenSSL's libcrypto and zlib (gzip'd journals) are not the system's.
      if(header MATCHES "^(sqlite3|libpq-fe|mysql|openssl/evp|zlib)\\.h$")
        continue()
      endif()
      if(header MATCHES "/" OR header MATCHES "\\.h$")
        string(APPEND offenders "\n  ${source}: <${header}>")
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      get_filename_component(name "${header}" NAME)
      if(name MATCHES "${quoted_system_headers}")
        string(APPEND offenders "\n  ${source}: \"${header}\"")
      endif()
    endif()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "operating-system headers outside src/platform/:${offenders}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files outside src/platform/ checked: no operating-system header")
