# GoogleTest: Debian's packaged library natively; for the Windows cross build,
# the sources Debian installs under /usr/src/googletest.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The outside programs that the tests and the fixture makers run, natively
# and under Wine: ExifTool, and libtiff's tiffcp and Little CMS's tificc as
# references. Natively the system's; the cross build is handed the Windows
# builds (scripts/test passes the folders that scripts/windows-deps fills).
# QUENWICK_<NAME>_FOR_TESTS is the path as the test programs see it.
function(quenwick_find_test_tool var name)
  if(CMAKE_CROSSCOMPILING)
    set(names ${name}.exe)
  else()
    set(names ${name})
  endif()
  find_program(${var} NAMES ${names} REQUIRED DOC "The ${name} that the tests run")
  set(path ${${var}})
  if(CMAKE_CROSSCOMPILING AND path MATCHES "^/")
    # Wine shows the host's file system as drive Z:.
    set(path "Z:${path}")
  endif()
  set(${var}_FOR_TESTS ${path} PARENT_SCOPE)
endfunction()
quenwick_find_test_tool(QUENWICK_EXIFTOOL exiftool)
quenwick_find_test_tool(QUENWICK_TIFFCP tiffcp)
quenwick_find_test_tool(QUENWICK_TIFICC tificc)

# Windows programs are linked with -municode, whose entry point is wmain;
# GoogleTest's own main is a plain main, so the tests get a wmain instead.
if(WIN32)
  set(QUENWICK_GTEST_WMAIN ${CMAKE_BINARY_DIR}/gtest_wmain.cpp)
  file(WRITE ${QUENWICK_GTEST_WMAIN}
    "#include <gtest/gtest.h>\nint wmain(int argc, wchar_t** argv) {\n"
    "    testing::InitGoogleTest(&argc, argv);\n    return RUN_ALL_TESTS();\n}\n")
endif()

# Wine hands no QT_* variable to a Windows program, but turns WINEQT_X into
# QT_X. Qt's offscreen platform finds no fonts of its own under Wine: it is
# given Debian's DejaVu folder.
function(quenwick_test_environment out)
  set(env ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    foreach(entry ${ARGN})
      if(entry MATCHES "^QT_")
        list(APPEND env "WINE${entry}")
      endif()
    endforeach()
    list(APPEND env "WINEQT_QPA_FONTDIR=Z:\\usr\\share\\fonts\\truetype\\dejavu")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# The tiers a test belongs to, one label each, so that a developer runs one
# tier alone (ctest -L unit):
#   unit    no child process, no outside tool: milliseconds each
#   tools   real ExifTool, real child processes, real reference tools
#   kill    whole runs killed at every moment, and the run after them
#   window  windows on Qt's offscreen platform
# Under the cross build every test also carries the label wine. A test
# declared without a tier is put in tools, which runs everything: it can
# never slow down the unit tier.
set(QUENWICK_TEST_TIERS unit tools kill window)
function(quenwick_label_tests label)
  if(label STREQUAL "")
    set(label tools)
  endif()
  if(NOT label IN_LIST QUENWICK_TEST_TIERS)
    message(FATAL_ERROR "no test tier named '${label}' (${QUENWICK_TEST_TIERS})")
  endif()
  set(labels ${label})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND labels wine)
  endif()
  set(QUENWICK_TEST_LABELS ${labels} PARENT_SCOPE)
endfunction()

# quenwick_add_gtest(NAME name SOURCES ... LIBS ... LABEL tier [ENV VAR=VALUE ...] [LONG])
# Each test case becomes one CTest test, in the tier LABEL; LONG ones, which take minutes, are
# started first, so that none of them is left running alone at the end of a
# parallel run (CTest orders by the times of the last run once it has one,
# and knows none in a fresh build folder). Under the cross build the listing
# and every test run under Wine (cmake/wine-run), which starts more slowly
# and runs ExifTool's Perl more slowly.
function(quenwick_add_gtest)
  cmake_parse_arguments(ARG "LONG" "NAME;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  quenwick_label_tests("${ARG_LABEL}")
  # A test program may bring its own entry point (one that is also a child).
  set(own_main FALSE)
  foreach(src ${ARG_SOURCES})
    file(STRINGS ${src} entry REGEX "^int w?main\\(")
    if(entry)
      set(own_main TRUE)
    endif()
  endforeach()
  if(WIN32)
    if(own_main)
      add_executable(${ARG_NAME} ${ARG_SOURCES})
    else()
      add_executable(${ARG_NAME} ${ARG_SOURCES} ${QUENWICK_GTEST_WMAIN})
    endif()
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  target_include_directories(${ARG_NAME} PRIVATE ${QUENWICK_SRC} ${CMAKE_SOURCE_DIR}/tests)
  # The tests' own code is built unoptimised, which halves its build; the
  # code they test, and the fixture makers, keep the build's optimisation.
  target_compile_options(${ARG_NAME} PRIVATE -O0)
  target_compile_definitions(${ARG_NAME} PRIVATE
    QUENWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUENWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUENWICK_ICC_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/icc"
    QUENWICK_EXIFTOOL="${QUENWICK_EXIFTOOL_FOR_TESTS}"
    QUENWICK_TIFFCP="${QUENWICK_TIFFCP_FOR_TESTS}"
    QUENWICK_TIFICC="${QUENWICK_TIFICC_FOR_TESTS}")
  quenwick_test_environment(env ${ARG_ENV})
  if(CMAKE_CROSSCOMPILING)
    # Through wine-run: a console host that Wine leaves behind must not hold
    # CTest's pipe open after the program has ended.
    set_property(TARGET ${ARG_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run)
    # Listed as each program is linked, in parallel with the build, rather
    # than one after the other when CTest starts: a Wine start is slow.
    set(mode POST_BUILD)
    # The longest takes under four minutes on a slow 2-core machine.
    set(timeout 600)
    set(discovery_timeout 300)
  else()
    set(mode PRE_TEST)
    set(timeout 300)
    set(discovery_timeout 60)
  endif()
  if(ARG_LONG)
    set(cost 1000)
  else()
    set(cost 0)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT ${discovery_timeout}
    TEST_LIST ${ARG_NAME}_TESTS PROPERTIES TIMEOUT ${timeout} COST ${cost})
  # gtest_discover_tests hands its PROPERTIES on as single words: a value
  # that is a list (two labels, two variables), or an empty one, would spill
  # into the next property. The labels and the environment go on the listed
  # tests from a file of their own, read after the listing.
  set(list_properties "LABELS [==[${QUENWICK_TEST_LABELS}]==]")
  if(env)
    string(APPEND list_properties " ENVIRONMENT [==[${env}]==]")
  endif()
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake)
  file(WRITE ${properties_file} "if(${ARG_NAME}_TESTS)\n"
    "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES ${list_properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# quenwick_add_test_folder(PREFIX prefix LABEL tier LIBS ... [ENV VAR=VALUE ...]
#                          [OFFSCREEN] [PROGRAMS target ...] [SUBFOLDERS name ...]
#                          [LONG file ...] [UNIT|TOOLS|KILL|WINDOW file ...])
# Every test_*.cpp of the calling folder, and of each of its SUBFOLDERS,
# becomes the test program <prefix>_<file name>; the calling folder is on
# their include path, for the helpers the subfolders share. OFFSCREEN links
# Qt's offscreen platform, which a static Qt links only when told to. The
# PROGRAMS that the tests start as child processes are built before them.
# The programs of the LONG files (test_x, no extension) hold tests that take
# minutes. Every program is in the folder's tier LABEL, save the files named
# after another tier's keyword; a new file takes the folder's tier until it
# is named there.
function(quenwick_add_test_folder)
  cmake_parse_arguments(ARG "OFFSCREEN" "PREFIX;LABEL" "LIBS;ENV;PROGRAMS;SUBFOLDERS;LONG;UNIT;TOOLS;KILL;WINDOW"
    ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(folder ${ARG_SUBFOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/test_*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(names "")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    list(APPEND names ${name})
  endforeach()
  # A file named for a tier that is not there (renamed, or mistyped) would
  # leave the file it meant in the folder's tier unseen.
  foreach(tier LONG ${QUENWICK_TEST_TIERS})
    string(TOUPPER ${tier} keyword)
    foreach(name ${ARG_${keyword}})
      if(NOT name IN_LIST names)
        message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: ${keyword} names ${name}, which is no test file here")
      endif()
    endforeach()
  endforeach()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_PREFIX}_${name})
    if(name IN_LIST ARG_LONG)
      set(long LONG)
    else()
      set(long "")
    endif()
    set(label "${ARG_LABEL}")
    foreach(tier ${QUENWICK_TEST_TIERS})
      string(TOUPPER ${tier} keyword)
      if(name IN_LIST ARG_${keyword})
        set(label ${tier})
      endif()
    endforeach()
    quenwick_add_gtest(NAME ${target} SOURCES ${src} LIBS ${ARG_LIBS} LABEL "${label}" ENV ${ARG_ENV} ${long})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_OFFSCREEN)
      qt_import_plugins(${target} INCLUDE Qt6::QOffscreenIntegrationPlugin)
    endif()
    foreach(program ${ARG_PROGRAMS})
      add_dependencies(${target} ${program})
    endforeach()
  endforeach()
endfunction()
