# Fails when a source file includes a header of a layer above its own, or
# when code below the windows includes Qt. The layers, lowest first:
# platform, core, imaging, workflow, ui, app. A header is named by its folder
# ("core/log.h"), so the folder in each include names the layer it belongs to.
#
#   cmake -DROOT=<folder holding the layer folders> -P check_layers.cmake
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(layers platform core imaging workflow ui app)
list(FIND layers ui qt_lowest)
set(include_re "^[ \t]*#[ \t]*include[ \t]*[\"<]")

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.cpp ${ROOT}/*.in)
set(violations "")
set(checked 0)
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" layer "${file}")
  list(FIND layers "${layer}" rank)
  if(rank LESS 0)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${ROOT}/${file} includes REGEX "${include_re}")
  foreach(line ${includes})
    string(REGEX REPLACE "${include_re}([^\">]*)[\">].*" "\\1" header "${line}")
    if(header MATCHES "^([a-z_]+)/")
      list(FIND layers "${CMAKE_MATCH_1}" header_rank)
      if(header_rank GREATER rank)
        string(APPEND violations "\n  ${file}: ${layer} includes ${header} from ${CMAKE_MATCH_1}, a layer above it")
      endif()
    elseif(rank LESS qt_lowest AND header MATCHES "^Q[A-Za-z]+$|^Qt[A-Za-z]*/")
      string(APPEND violations "\n  ${file}: ${layer} includes the Qt header ${header}; only ui and app use Qt")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layers (platform < core < imaging < workflow < ui < app):${violations}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no source file under ${ROOT}")
endif()
message(STATUS "${checked} files, every include within its layer or below")
