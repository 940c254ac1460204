# Lays the resource tree beside the executable: removes every earlier entry of
# the bundle directory but the executable itself (so files deleted from the
# tree do not linger), then copies the tree.
#   cmake -DSRC=<tree> -DDST=<bundle dir> -DEXE=<executable name> -P stage_bundle.cmake
file(MAKE_DIRECTORY "${DST}")
file(GLOB entries LIST_DIRECTORIES true "${DST}/*" "${DST}/.*")
foreach(entry ${entries})
  get_filename_component(name "${entry}" NAME)
  if(NOT name STREQUAL EXE AND NOT name STREQUAL "." AND NOT name STREQUAL "..")
    file(REMOVE_RECURSE "${entry}")
  endif()
endforeach()
file(COPY "${SRC}/" DESTINATION "${DST}" USE_SOURCE_PERMISSIONS)
