# Checks what Quenwick.exe says about itself, as Windows reads it from the
# file's resources (listed and extracted with icoutils' wrestool): one icon
# group with every size from 16 to 256 pixels, version information whose
# numbers and strings are the project's version, and exactly one manifest,
# with the Windows versions, the DPI awareness and long paths.
#
#   cmake -DEXE=Quenwick.exe -DVERSION=1.0.2 -DWRESTOOL=wrestool -DICOTOOL=icotool -P CheckResources.cmake
cmake_minimum_required(VERSION 3.25)

function(fail)
  list(JOIN ARGN "" message)
  message(FATAL_ERROR "${EXE}: ${message}")
endfunction()

function(resource out)
  execute_process(COMMAND ${WRESTOOL} ${ARGN} ${EXE} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("wrestool ${ARGN} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

resource(listing -l)
string(REGEX MATCHALL "--type=14 [^\n]*" icon_groups "${listing}")
string(REGEX MATCHALL "--type=16 [^\n]*" versions "${listing}")
string(REGEX MATCHALL "--type=24 [^\n]*" manifests "${listing}")
foreach(kind icon_groups versions manifests)
  list(LENGTH ${kind} count)
  if(NOT count EQUAL 1)
    fail("${count} resources of ${kind} where one belongs:\n${listing}")
  endif()
endforeach()

# The icon group, as an .ico, with each size Windows picks from.
set(ico ${CMAKE_CURRENT_BINARY_DIR}/check-resources.ico)
execute_process(COMMAND ${WRESTOOL} -x -t14 -o ${ico} ${EXE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("the icon could not be extracted")
endif()
execute_process(COMMAND ${ICOTOOL} -l ${ico} OUTPUT_VARIABLE icons RESULT_VARIABLE status)
file(REMOVE ${ico})
foreach(size 16 24 32 48 64 128 256)
  if(NOT icons MATCHES "--width=${size} --height=${size} --bit-depth=32")
    fail("no ${size}-pixel icon in:\n${icons}")
  endif()
endforeach()

# VS_FIXEDFILEINFO: after its signature 0xFEEF04BD and the structure's version
# come the file version and the product version, each as two little-endian
# double words (major << 16 | minor, patch << 16 | build).
set(version_file ${CMAKE_CURRENT_BINARY_DIR}/check-resources.version)
execute_process(COMMAND ${WRESTOOL} -x --raw -t16 -o ${version_file} ${EXE})
file(READ ${version_file} version_hex HEX)
file(REMOVE ${version_file})
string(FIND "${version_hex}" "bd04effe" signature)
if(signature LESS 0)
  fail("no fixed version information")
endif()
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
function(le16 out value)
  math(EXPR low "${value} % 256")
  math(EXPR high "${value} / 256")
  math(EXPR word "${low} * 256 + ${high}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${word}" 2 -1 digits)
  string(LENGTH "${digits}" length)
  while(length LESS 4)
    string(PREPEND digits "0")
    string(LENGTH "${digits}" length)
  endwhile()
  string(TOLOWER "${digits}" digits)
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()
le16(major_hex ${major})
le16(minor_hex ${minor})
le16(patch_hex ${patch})
set(numbers "${minor_hex}${major_hex}0000${patch_hex}")
math(EXPR numbers_at "${signature} + 16")
string(SUBSTRING "${version_hex}" ${numbers_at} 32 fixed)
if(NOT fixed STREQUAL "${numbers}${numbers}")
  fail("the fixed file and product versions are not ${VERSION}.0: ${fixed}")
endif()

# The strings are UTF-16: each name is followed by its value.
function(utf16_hex out text)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/check-resources.text "${text}")
  file(READ ${CMAKE_CURRENT_BINARY_DIR}/check-resources.text hex HEX)
  file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/check-resources.text)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
foreach(entry "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "ProductName=Quenwick"
    "OriginalFilename=Quenwick.exe" "FileDescription=Quenwick" "LegalCopyright=Copyright (c) 2026 the Quenwick developers")
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  utf16_hex(name_hex "${name}")
  utf16_hex(value_hex "${value}")
  # The name's terminating zero and the padding to a double word lie between.
  if(NOT version_hex MATCHES "${name_hex}(0000)+${value_hex}0000")
    fail("the version information lacks ${name} \"${value}\"")
  endif()
endforeach()

resource(manifest -x --raw -t24)
foreach(needle
    "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"
    ">PerMonitorV2</dpiAwareness>"
    ">true/pm</dpiAware>"
    ">true</longPathAware>"
    "version=\"${VERSION}.0\"")
  string(FIND "${manifest}" "${needle}" at)
  if(at LESS 0)
    fail("the manifest lacks ${needle}:\n${manifest}")
  endif()
endforeach()
message(STATUS "${EXE}: icon, version ${VERSION} and manifest as they belong")
