# Libraries the tool loads on first use (platform/shared_library.h) instead
# of naming them in the executable: libcurl and libarchive, which status,
# stop and --help never call and which, with the libraries they name in
# turn, took most of the tool's start-up time. The tool opens each by the
# SONAME of the very library this build compiles against, read here from
# the library file, so it loads the ABI the headers describe.
#
# Sets FENNROW_CURL_SONAME and FENNROW_ARCHIVE_SONAME, and
# FENNROW_LOADED_LIBRARY_INCLUDES (their header directories).

function(fennrow_soname var library)
  get_filename_component(file "${library}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "\n *SONAME +([^\n ]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "Cannot read the SONAME of ${library} (${file}) with ${CMAKE_OBJDUMP}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

get_target_property(_curl_library CURL::libcurl LOCATION)
list(GET LibArchive_LIBRARIES 0 _archive_library)
fennrow_soname(FENNROW_CURL_SONAME "${_curl_library}")
fennrow_soname(FENNROW_ARCHIVE_SONAME "${_archive_library}")
message(STATUS "Loaded on first use: ${FENNROW_CURL_SONAME} (${_curl_library}), "
               "${FENNROW_ARCHIVE_SONAME} (${_archive_library})")

set(FENNROW_LOADED_LIBRARY_INCLUDES
    $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:LibArchive::LibArchive,INTERFACE_INCLUDE_DIRECTORIES>)
