# Where the BOINC 7.20.5 and pugixml 1.13 sources come from, for the builds that compile them:
# the cache entry or environment variable NAME (BOINC_SOURCE_DIR, PUGIXML_SOURCE_DIR) when set,
# else the verified checkout scripts/fetch-third-party.sh keeps in the clone or fetches.
function(sondrel_third_party_source name library)
  if(NOT ${name} AND DEFINED ENV{${name}} AND NOT "$ENV{${name}}" STREQUAL "")
    get_filename_component(dir "$ENV{${name}}" ABSOLUTE)
    set(${name} ${dir} CACHE PATH "Source tree of ${library}" FORCE)
  endif()
  if(NOT ${name})
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-third-party.sh ${library}
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR dir STREQUAL "")
      message(FATAL_ERROR "No ${library} sources: scripts/fetch-third-party.sh ${library} failed "
        "(set ${name} to a checkout of the pinned release, or SONDREL_BOINC_GIT / "
        "SONDREL_PUGIXML_GIT to a mirror of its repository; see docs/building-and-releasing.md)")
    endif()
    set(${name} ${dir} CACHE PATH "Source tree of ${library}" FORCE)
  endif()
endfunction()
