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

# The ExifTool that the tests run, natively and under Wine: the system's
# natively, the Windows exiftool.exe for the cross build (which scripts/test
# passes in). The tests and the fixture makers reach it as QUENWICK_EXIFTOOL.
find_program(QUENWICK_EXIFTOOL NAMES exiftool exiftool.exe REQUIRED
  DOC "The ExifTool that the tests and the fixture makers run")
set(QUENWICK_TEST_EXIFTOOL ${QUENWICK_EXIFTOOL})
if(CMAKE_CROSSCOMPILING AND QUENWICK_TEST_EXIFTOOL MATCHES "^/")
  # Wine shows the host's file system as drive Z:.
  set(QUENWICK_TEST_EXIFTOOL "Z:${QUENWICK_TEST_EXIFTOOL}")
endif()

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

# quenwick_add_gtest(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...])
# Each test case becomes one CTest test; under the cross build the listing
# and every test run through CMAKE_CROSSCOMPILING_EMULATOR (wine), which
# starts more slowly and runs ExifTool's Perl more slowly.
function(quenwick_add_gtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  if(WIN32)
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${QUENWICK_GTEST_WMAIN})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  target_include_directories(${ARG_NAME} PRIVATE ${QUENWICK_SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${ARG_NAME} PRIVATE
    QUENWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUENWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUENWICK_ICC_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/icc"
    QUENWICK_EXIFTOOL="${QUENWICK_TEST_EXIFTOOL}")
  quenwick_test_environment(env ${ARG_ENV})
  if(CMAKE_CROSSCOMPILING)
    set(timeout 900)
    set(discovery_timeout 180)
  else()
    set(timeout 300)
    set(discovery_timeout 60)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${timeout})
endfunction()
