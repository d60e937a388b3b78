# Cross build for aarch64 Linux hosts with Debian's cross compilers (g++-aarch64-linux-gnu), as
# scripts/release.sh runs it inside the Debian 11 root (scripts/bullseye-root.sh), which also
# holds the arm64 config.h of Debian's BOINC package and libpci's arm64 headers under
# /opt/sondrel/arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /opt/sondrel/arm64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(BOINC_CONFIG_HEADER /opt/sondrel/arm64/usr/include/boinc/config.h CACHE FILEPATH
  "config.h written by BOINC's configure for arm64")
