# Run at build time (cmake -P): a quoted include that walks up with "../" would reach a
# layer's headers past the staged include roots, so none is allowed in the layered sources.
file(GLOB_RECURSE files "${ORVIK_SOURCE_DIR}/sdk/src/*.hpp" "${ORVIK_SOURCE_DIR}/sdk/src/*.cpp"
     "${ORVIK_SOURCE_DIR}/kx-ble-core/src/*.hpp" "${ORVIK_SOURCE_DIR}/kx-ble-core/src/*.cpp")
set(bad "")
foreach(f ${files})
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  foreach(line ${lines})
    string(APPEND bad "\n  ${f}: ${line}")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes that climb out of their layer's include roots:${bad}")
endif()
file(WRITE "${STAMP}" "")
