# Libraries the tool loads on first use (platform/shared_library.h) instead
# of naming them in the executable: libcurl, libarchive, ISA-L and PCRE2,
# which status, stop and --help never call. The tool opens each by the
# SONAME of the very library this build compiles against, read here from
# the library file, so it loads the same ABI the headers describe.
#
# Sets FENNROW_<NAME>_SONAME and FENNROW_<NAME>_LIBRARY (the file linked by
# the unshipped packaging/loaded_libraries.cpp) for CURL, ARCHIVE, ISAL and
# PCRE2, and FENNROW_LOADED_LIBRARY_INCLUDES (their header directories).

pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET GLOBAL libisal)

function(fennrow_soname var library)
  get_filename_component(file "${library}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "\n *SONAME +([^\n ]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "Cannot read the SONAME of ${library} (${file}) with ${CMAKE_OBJDUMP}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The one shared library among a pkg-config module's link libraries.
function(fennrow_pkg_library var prefix)
  foreach(lib ${${prefix}_LINK_LIBRARIES})
    if(lib MATCHES "\\.so$")
      set(${var} "${lib}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No shared library among ${prefix}'s link libraries: ${${prefix}_LINK_LIBRARIES}")
endfunction()

get_target_property(FENNROW_CURL_LIBRARY CURL::libcurl LOCATION)
list(GET LibArchive_LIBRARIES 0 FENNROW_ARCHIVE_LIBRARY)
fennrow_pkg_library(FENNROW_ISAL_LIBRARY ISAL)
fennrow_pkg_library(FENNROW_PCRE2_LIBRARY PCRE2)
foreach(name CURL ARCHIVE ISAL PCRE2)
  fennrow_soname(FENNROW_${name}_SONAME "${FENNROW_${name}_LIBRARY}")
  message(STATUS "Loaded on first use: ${FENNROW_${name}_SONAME} (${FENNROW_${name}_LIBRARY})")
endforeach()

set(FENNROW_LOADED_LIBRARY_INCLUDES
    $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:LibArchive::LibArchive,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:PkgConfig::ISAL,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:PkgConfig::PCRE2,INTERFACE_INCLUDE_DIRECTORIES>)
