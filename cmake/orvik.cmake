# orvik_folder_library(NAME FOLDERS folder... [DEPS dep...])
# A static library made of every .cpp under the given folders (recursively).
# Folders own their files; adding a source file needs no CMake edit.
#
# Layers are enforced through include roots: no target sees the source tree as a whole.
# Each library gets a staged root of its own under build/layers/NAME holding one link per
# folder it owns ("proto" -> sdk/src/proto, "kx-ble-core/src" -> kx-ble-core/src), and a
# target sees exactly the roots of itself and of the libraries it links. A header of a
# layer that a target does not link is therefore not found, and the build stops there.
set(ORVIK_LAYER_ROOTS "${CMAKE_BINARY_DIR}/layers" CACHE INTERNAL "")

# orvik_stage_root(NAME PATH...): the staged include root of NAME (folders or single files),
# returned in ORVIK_ROOT.
function(orvik_stage_root name)
  set(root "${ORVIK_LAYER_ROOTS}/${name}")
  file(REMOVE_RECURSE "${root}")
  foreach(folder ${ARGN})
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # The path a folder's headers are included by: relative to sdk/src, else to the top.
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/sdk/src" "${folder}")
    if(rel MATCHES "^\\.\\.")
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${folder}")
    endif()
    get_filename_component(parent "${root}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${folder}" "${root}/${rel}" SYMBOLIC)
  endforeach()
  set(ORVIK_ROOT "${root}" PARENT_SCOPE)
endfunction()

function(orvik_folder_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  set(sources)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// ${name} has no sources yet\n")
    set(sources "${stub}")
  endif()
  orvik_stage_root(${name} ${ARG_FOLDERS})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${ORVIK_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvik_header_layer(NAME HEADER...): an interface library of single headers, staged alone:
# a target may use these without seeing the rest of their folder.
function(orvik_header_layer name)
  orvik_stage_root(${name} ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE "${ORVIK_ROOT}")
endfunction()
