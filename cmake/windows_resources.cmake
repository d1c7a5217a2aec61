# The Windows program file's icon, manifest and version record.
#
#   NORVESSA_ICON_FILE       the icon file: six PNG images of 256 to 16 pixels, 32 bits each,
#                            rendered from data/icons/norvessa.svg (target norvessa_icon)
#   norvessa_win_resources   an OBJECT library with the compiled resources; a program links it
#                            with target_link_libraries(prog PRIVATE norvessa_win_resources)
#                            (objects, not a static library: nothing refers to a resource by
#                            symbol, so an archive member would be dropped). It holds the icon
#                            as group 1, the manifest as RT_MANIFEST 1 and the version record.
#
# The file version is the leading "X.Y.Z" of NORVESSA_VERSION followed by ".0", and the product
# version "X.Y.Z"; a development build ("dev") is 0.1.0.
enable_language(RC)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)

set(_icon_dir ${CMAKE_BINARY_DIR}/icon)
set(NORVESSA_ICON_FILE ${_icon_dir}/norvessa.ico)
set(_icon_svg ${CMAKE_SOURCE_DIR}/data/icons/norvessa.svg)
set(_pngs)
set(_raw)
foreach(_size 256 128 64 32 24 16)
  set(_png ${_icon_dir}/norvessa-${_size}.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_dir}
    COMMAND ${RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_icon_svg}
    DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _pngs ${_png})
  list(APPEND _raw --raw=${_png})  # stored as PNG, not converted to a bitmap
endforeach()
add_custom_command(OUTPUT ${NORVESSA_ICON_FILE}
  COMMAND ${ICOTOOL} -c -o ${NORVESSA_ICON_FILE} ${_raw}
  DEPENDS ${_pngs} VERBATIM)
add_custom_target(norvessa_icon DEPENDS ${NORVESSA_ICON_FILE})

set(NORVESSA_PRODUCT_VERSION 0.1.0)
if(NORVESSA_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(NORVESSA_PRODUCT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
endif()
set(NORVESSA_FILE_VERSION "${NORVESSA_PRODUCT_VERSION}.0")
string(REPLACE "." "," NORVESSA_FILE_VERSION_COMMAS "${NORVESSA_FILE_VERSION}")

set(_res ${CMAKE_BINARY_DIR}/generated/resources)
set(NORVESSA_MANIFEST_FILE ${_res}/norvessa.manifest)
configure_file(${CMAKE_SOURCE_DIR}/data/windows/norvessa.manifest.in ${NORVESSA_MANIFEST_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/data/windows/norvessa.rc.in ${_res}/norvessa.rc @ONLY)
add_library(norvessa_win_resources OBJECT ${_res}/norvessa.rc)
set_source_files_properties(${_res}/norvessa.rc PROPERTIES
  OBJECT_DEPENDS "${NORVESSA_ICON_FILE};${NORVESSA_MANIFEST_FILE}")
add_dependencies(norvessa_win_resources norvessa_icon)
