# BOINC's libboinc and libboinc_api and pugixml, built for Windows from their sources. Windows has
# no packaged build of them, so every BOINC application's Windows build makes its own. The sources
# are those scripts/fetch-third-party.sh gives: BOINC_SOURCE_DIR and PUGIXML_SOURCE_DIR
# (environment variables, or cache entries of the same names) when set, else checkouts of the
# pinned commits of BOINC 7.20.5 and pugixml 1.13, the releases Debian's packages build the
# Linux program with.
include(${CMAKE_SOURCE_DIR}/cmake/third-party-sources.cmake)
sondrel_third_party_source(BOINC_SOURCE_DIR boinc)
sondrel_third_party_source(PUGIXML_SOURCE_DIR pugixml)

# The same releases as the Linux build's, or the two builds would not be the same program.
file(STRINGS ${BOINC_SOURCE_DIR}/version.h BOINC_VERSION_LINE
  REGEX "^#define BOINC_VERSION_STRING ")
if(NOT BOINC_VERSION_LINE MATCHES "\"7\\.20\\.5\"")
  message(FATAL_ERROR "${BOINC_SOURCE_DIR} is not BOINC 7.20.5 (version.h: ${BOINC_VERSION_LINE})")
endif()
file(STRINGS ${PUGIXML_SOURCE_DIR}/src/pugixml.hpp PUGIXML_VERSION_LINE
  REGEX "define PUGIXML_VERSION ")
if(NOT PUGIXML_VERSION_LINE MATCHES "PUGIXML_VERSION 1130")
  message(FATAL_ERROR "${PUGIXML_SOURCE_DIR} is not pugixml 1.13 (${PUGIXML_VERSION_LINE})")
endif()

add_library(pugixml STATIC ${PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
target_include_directories(pugixml SYSTEM PUBLIC ${PUGIXML_SOURCE_DIR}/src)
target_compile_options(pugixml PRIVATE -w)
add_library(pugixml::pugixml ALIAS pugixml)

# libboinc as BOINC's lib/Makefile.mingw builds it, with the GUI RPC client and what it needs
# (left out there) added, and libboinc_api; with that makefile's definitions.
set(BOINC_LIB_SOURCES
  app_ipc base64 coproc diagnostics diagnostics_win filesys hostinfo md5 md5_file mem_usage
  mfile miofile opencl_boinc procinfo_win procinfo proc_control parse prefs proxy_info str_util
  shmem stackwalker_win url util win_util wslinfo
  gui_rpc_client gui_rpc_client_ops gui_rpc_client_print network cc_config keyword notice
  msg_log project_init)
list(TRANSFORM BOINC_LIB_SOURCES PREPEND ${BOINC_SOURCE_DIR}/lib/)
list(TRANSFORM BOINC_LIB_SOURCES APPEND .cpp)
set(BOINC_API_SOURCES ${BOINC_SOURCE_DIR}/api/boinc_api.cpp
  ${BOINC_SOURCE_DIR}/api/graphics2_util.cpp)

add_library(boinc STATIC ${BOINC_LIB_SOURCES})
add_library(boinc_api STATIC ${BOINC_API_SOURCES})
foreach(target boinc boinc_api)
  target_include_directories(${target} SYSTEM PUBLIC ${BOINC_SOURCE_DIR} ${BOINC_SOURCE_DIR}/lib
    ${BOINC_SOURCE_DIR}/api ${BOINC_SOURCE_DIR}/win_build)
  target_compile_definitions(${target} PRIVATE EINSTEINATHOME_CROSS_BUILD MINGW_WIN32
    HAVE_STRCASECMP _WINDOWS _WIN32 WIN32 WINVER=0x0500 _WIN32_WINNT=0x0500 _MT BOINC NODB
    _CONSOLE)
  target_compile_options(${target} PRIVATE -w -fexceptions)
endforeach()
# Every BOINC source starts with boinc_win.h, some 186,000 lines once expanded: compiled once for
# both libraries (the makefile's forced version.h comes first, as there).
target_precompile_headers(boinc PRIVATE ${BOINC_SOURCE_DIR}/version.h
  ${BOINC_SOURCE_DIR}/lib/boinc_win.h)
target_precompile_headers(boinc_api REUSE_FROM boinc)
target_link_libraries(boinc PUBLIC ws2_32)
target_link_libraries(boinc_api PUBLIC boinc)
