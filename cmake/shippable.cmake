# The Linux program as it is shipped to volunteers' hosts: libboinc, libboinc_api and pugixml
# are built here from their sources and linked in, with the C++ runtime, so that the executable
# needs only the C library and the dynamic loader. libpci is loaded at run time by the platform
# layer and is not linked at all.
#
# Debian's libboinc-app-dev ships a libboinc_api.a without any code in it, so the BOINC
# libraries are built from the sources of the same release (7.20.5), and pugixml from 1.13's:
# BOINC_SOURCE_DIR and PUGIXML_SOURCE_DIR (on the command line or in the environment), else the
# checkouts scripts/fetch-third-party.sh keeps or fetches (cmake/third-party-sources.cmake).
#
# Defines SONDREL_DEPENDENCIES (what sondrel_core links) and SONDREL_BOINC_INCLUDE_DIRS, and
# the link options of the executable (sondrel_shippable_link_options()).

include(${CMAKE_SOURCE_DIR}/cmake/third-party-sources.cmake)
sondrel_third_party_source(BOINC_SOURCE_DIR boinc)
sondrel_third_party_source(PUGIXML_SOURCE_DIR pugixml)
if(NOT EXISTS "${BOINC_SOURCE_DIR}/api/boinc_api.cpp" OR NOT EXISTS "${BOINC_SOURCE_DIR}/version.h")
  message(FATAL_ERROR "SONDREL_SHIPPABLE needs BOINC_SOURCE_DIR, the BOINC 7.20.5 sources "
                      "(got '${BOINC_SOURCE_DIR}')")
endif()
if(NOT EXISTS "${PUGIXML_SOURCE_DIR}/src/pugixml.cpp")
  message(FATAL_ERROR "SONDREL_SHIPPABLE needs PUGIXML_SOURCE_DIR, the pugixml 1.13 sources "
                      "(got '${PUGIXML_SOURCE_DIR}')")
endif()
file(READ "${BOINC_SOURCE_DIR}/version.h" boinc_version_header)
if(NOT boinc_version_header MATCHES "#define BOINC_VERSION_STRING \"7\\.20\\.5\"")
  message(FATAL_ERROR "${BOINC_SOURCE_DIR} is not BOINC 7.20.5")
endif()

# BOINC's sources expect the config.h its configure script writes. Debian's libboinc-app-dev
# installs the one configure wrote for its release on the system the program is built on (for
# the cross builds, that of the target architecture: BOINC_CONFIG_HEADER); it is taken from
# there rather than running BOINC's autotools build inside the (read-only) source tree. Its
# package version becomes that of the sources, 7.20.5, whatever release the package is:
# libboinc_api writes it into the program as the API version (API_VERSION_...).
find_file(BOINC_CONFIG_HEADER config.h PATHS /usr/include/boinc NO_DEFAULT_PATH REQUIRED
  DOC "config.h written by BOINC's configure for this system")
set(BOINC_GENERATED_DIR ${CMAKE_BINARY_DIR}/boinc-generated)
file(READ ${BOINC_CONFIG_HEADER} boinc_config)
string(REGEX REPLACE "(#define (PACKAGE_VERSION|VERSION) )\"[^\"]*\"" "\\1\"7.20.5\""
  boinc_config "${boinc_config}")
string(REGEX REPLACE "(#define PACKAGE_STRING )\"[^\"]*\"" "\\1\"BOINC 7.20.5\""
  boinc_config "${boinc_config}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOINC_CONFIG_HEADER})
file(WRITE ${BOINC_GENERATED_DIR}/config.h.in "${boinc_config}")
configure_file(${BOINC_GENERATED_DIR}/config.h.in ${BOINC_GENERATED_DIR}/config.h COPYONLY)
file(WRITE ${BOINC_GENERATED_DIR}/svn_version.h.in
  "#ifndef SVN_VERSION_H\n#define SVN_VERSION_H\n#include \"version.h\"\n"
  "#define SVN_VERSION BOINC_VERSION_STRING\n#endif\n")
configure_file(${BOINC_GENERATED_DIR}/svn_version.h.in ${BOINC_GENERATED_DIR}/svn_version.h COPYONLY)

set(SONDREL_BOINC_INCLUDE_DIRS
  ${BOINC_GENERATED_DIR} ${BOINC_SOURCE_DIR} ${BOINC_SOURCE_DIR}/lib ${BOINC_SOURCE_DIR}/api)

# libboinc as BOINC's lib/Makefile.am builds it for Linux (its generic and Unix sources; the
# linker takes only what the program uses).
set(BOINC_LIB_SOURCES
  app_ipc base64 cc_config cert_sig coproc diagnostics filesys gui_rpc_client gui_rpc_client_ops
  gui_rpc_client_print hostinfo keyword md5 md5_file mem_usage mfile miofile msg_log network
  notice opencl_boinc parse prefs procinfo proc_control project_init proxy_info sched_msgs shmem
  str_util url util wslinfo procinfo_unix synch unix_util)
list(TRANSFORM BOINC_LIB_SOURCES PREPEND ${BOINC_SOURCE_DIR}/lib/)
list(TRANSFORM BOINC_LIB_SOURCES APPEND .cpp)
add_library(boinc_static STATIC ${BOINC_LIB_SOURCES})
add_library(boinc_api_static STATIC
  ${BOINC_SOURCE_DIR}/api/boinc_api.cpp ${BOINC_SOURCE_DIR}/api/graphics2_util.cpp
  ${BOINC_SOURCE_DIR}/api/reduce_main.cpp)
add_library(pugixml_static STATIC ${PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
foreach(library boinc_static boinc_api_static)
  target_include_directories(${library} PUBLIC ${SONDREL_BOINC_INCLUDE_DIRS})
endforeach()
target_include_directories(pugixml_static PUBLIC ${PUGIXML_SOURCE_DIR}/src)
# Their own warnings are theirs; this build's warnings stay those of the program.
foreach(library boinc_static boinc_api_static pugixml_static)
  target_compile_options(${library} PRIVATE -w)
endforeach()
target_link_libraries(boinc_api_static PUBLIC boinc_static)

set(SONDREL_DEPENDENCIES boinc_api_static boinc_static pugixml_static)

# The C++ runtime and libgcc are linked in; what is left is the C library and the loader.
function(sondrel_shippable_link_options target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
