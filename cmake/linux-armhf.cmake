# Cross build for armhf Linux hosts with Debian's cross compilers (g++-arm-linux-gnueabihf), as
# scripts/release.sh runs it inside the Debian 11 root (scripts/bullseye-root.sh), which also
# holds the armhf config.h of Debian's BOINC package and libpci's armhf headers under
# /opt/sondrel/armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC 7.1 changed how some arguments are passed on ARM; code built by one compiler does not
# mind, and the notes saying so drown the build's output.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /opt/sondrel/armhf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(BOINC_CONFIG_HEADER /opt/sondrel/armhf/usr/include/boinc/config.h CACHE FILEPATH
  "config.h written by BOINC's configure for armhf")
