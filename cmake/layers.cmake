# The source folders are layers; scripts/check_layers.sh holds the one table
# of which layer may use which (its --list prints it) and checks the
# includes. This file reads the same table and checks the links: a layer's
# library, or a test program of a layer, that links a library of a layer it
# may not use fails the configuration, so a test of a low layer cannot
# quietly grow a dependency on the command level.

execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh --list
  OUTPUT_VARIABLE fennrow_layer_table
  RESULT_VARIABLE fennrow_layer_status)
if(NOT fennrow_layer_status EQUAL 0)
  message(FATAL_ERROR "scripts/check_layers.sh --list failed: ${fennrow_layer_status}")
endif()
set(FENNROW_LAYERS "")
string(REPLACE "\n" ";" fennrow_layer_rows "${fennrow_layer_table}")
foreach(row IN LISTS fennrow_layer_rows)
  if(row MATCHES "^([a-z_]+) +may include: (.*)$")
    list(APPEND FENNROW_LAYERS ${CMAKE_MATCH_1})
    string(REPLACE " " ";" FENNROW_LAYER_USES_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT FENNROW_LAYERS)
  message(FATAL_ERROR "scripts/check_layers.sh --list printed no layer")
endif()

# The layer of a target of ours: the source folder that defines it; "" for
# imported targets and targets outside the layers (test support, tests).
function(fennrow_layer_of target out)
  set(layer "")
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    if(rel IN_LIST FENNROW_LAYERS)
      set(layer ${rel})
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Fails the configuration when `target`, held to the row of `layer`, links
# a library of a layer that row does not name. Each library is checked
# against its own row, so the direct links are enough.
function(fennrow_check_layer_links target layer)
  if(NOT layer IN_LIST FENNROW_LAYERS)
    message(FATAL_ERROR "layer check: ${target} is held to '${layer}', which is no layer")
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  foreach(lib IN LISTS libs)
    if(TARGET ${lib})
      fennrow_layer_of(${lib} lib_layer)
      if(lib_layer AND NOT lib_layer IN_LIST FENNROW_LAYER_USES_${layer})
        string(REPLACE ";" " " uses "${FENNROW_LAYER_USES_${layer}}")
        message(FATAL_ERROR "layer check: ${target} (layer ${layer}) links ${lib} of layer ${lib_layer}"
                            " (${layer} may use: ${uses})")
      endif()
    endif()
  endforeach()
endfunction()

# Every library and program that the layers' folders define.
function(fennrow_check_layer_targets)
  foreach(layer IN LISTS FENNROW_LAYERS)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${layer} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        fennrow_check_layer_links(${target} ${layer})
      endif()
    endforeach()
  endforeach()
endfunction()
