# The Windows program's icon.
#
#   NORVESSA_ICON_FILE       the icon file: six PNG images of 256 to 16 pixels, 32 bits each,
#                            rendered from data/icons/norvessa.svg (target norvessa_icon)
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
