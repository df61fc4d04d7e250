# What ships with Quenwick.exe for Windows, as install rules of the component
# "program": `cmake --install build-win --component program --prefix DIR`
# lays out the folder that the installer and the zip are made from
# (scripts/package-windows), so that the list of what ships exists only here
# and in src/app (the program and its help page).
#
# Beside the program: the Windows ExifTool with its exiftool_files folder,
# which Quenwick finds there first, and the licences of everything linked in
# or shipped. The build is configured with the cached parts
# (scripts/windows-build): QUENWICK_EXIFTOOL names exiftool.exe, and
# QUENWICK_QT_SOURCE the folder with the Debian source package of the Qt
# linked in, which the relinking notes name.
if(NOT QUENWICK_EXIFTOOL OR NOT QUENWICK_QT_SOURCE)
  message(STATUS "No package rules: QUENWICK_EXIFTOOL and QUENWICK_QT_SOURCE are not both set")
  return()
endif()

get_filename_component(quenwick_exiftool_dir ${QUENWICK_EXIFTOOL} DIRECTORY)
install(FILES ${QUENWICK_EXIFTOOL} DESTINATION . COMPONENT program)
install(DIRECTORY ${quenwick_exiftool_dir}/exiftool_files DESTINATION . COMPONENT program USE_SOURCE_PERMISSIONS)

# The licences: Quenwick's own, the libraries' and Qt's (each prefix keeps
# its own in licenses/), ExifTool's, and those of the MinGW-w64 runtime and
# GCC's support library, which are linked in statically.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION licenses RENAME Quenwick-LICENSE.txt COMPONENT program)
foreach(prefix ${QUENWICK_WIN_PREFIXES} ${quenwick_exiftool_dir})
  install(DIRECTORY ${prefix}/licenses/ DESTINATION licenses COMPONENT program)
endforeach()
install(FILES /usr/share/doc/mingw-w64-common/copyright DESTINATION licenses RENAME mingw-w64.txt
  COMPONENT program)
install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses RENAME gcc-runtime.txt
  COMPONENT program)

# The Debian source package of the Qt linked in, as published beside each
# release: its .dsc names the rest.
file(GLOB quenwick_qt_dsc ${QUENWICK_QT_SOURCE}/qt6-base_*.dsc)
file(GLOB quenwick_qt_orig ${QUENWICK_QT_SOURCE}/qt6-base_*.orig.tar.*)
file(GLOB quenwick_qt_debian ${QUENWICK_QT_SOURCE}/qt6-base_*.debian.tar.*)
if(NOT quenwick_qt_dsc OR NOT quenwick_qt_orig OR NOT quenwick_qt_debian)
  message(FATAL_ERROR "The Qt source is incomplete in ${QUENWICK_QT_SOURCE}; rerun scripts/windows-deps")
endif()
set(QUENWICK_QT_SOURCE_FILES "")
foreach(f ${quenwick_qt_dsc} ${quenwick_qt_orig} ${quenwick_qt_debian})
  get_filename_component(name ${f} NAME)
  string(APPEND QUENWICK_QT_SOURCE_FILES "${name} ")
endforeach()
get_filename_component(QUENWICK_QT_DSC ${quenwick_qt_dsc} NAME)
foreach(note README.txt Qt-relinking.txt)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package/${note}.in ${CMAKE_BINARY_DIR}/package-notes/${note} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package-notes/${note} DESTINATION licenses COMPONENT program)
endforeach()
