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
  include(GoogleTest)
endif()

# Windows programs are linked with -municode, whose entry point is wmain;
# GoogleTest's own main is a plain main, so the tests get a wmain instead.
if(WIN32)
  set(QUENWICK_GTEST_WMAIN ${CMAKE_BINARY_DIR}/gtest_wmain.cpp)
  file(WRITE ${QUENWICK_GTEST_WMAIN}
    "#include <gtest/gtest.h>\nint wmain(int argc, wchar_t** argv) {\n"
    "    testing::InitGoogleTest(&argc, argv);\n    return RUN_ALL_TESTS();\n}\n")
endif()

# quenwick_add_gtest(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...])
# Natively each test case becomes one CTest test; under the cross build the
# whole executable is one test, run through CMAKE_CROSSCOMPILING_EMULATOR (wine).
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
    QUENWICK_ICC_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/icc")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 600)
  else()
    gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 300)
  endif()
endfunction()

# quenwick_add_test_folder(PREFIX prefix LIBS ... [ENV VAR=VALUE ...]
#                          [PORTABLE regex] [PROGRAMS target ...])
# Every test_*.cpp of the calling folder becomes the test program
# <prefix>_<file name>. Without the image libraries only the files matching
# PORTABLE are built, when it is given. The PROGRAMS that the tests start as
# child processes are built before them, where those targets exist.
function(quenwick_add_test_folder)
  cmake_parse_arguments(ARG "" "PREFIX;PORTABLE" "LIBS;ENV;PROGRAMS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  if(NOT QUENWICK_WITH_IMAGING AND ARG_PORTABLE)
    list(FILTER sources INCLUDE REGEX "${ARG_PORTABLE}")
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_PREFIX}_${name})
    quenwick_add_gtest(NAME ${target} SOURCES ${src} LIBS ${ARG_LIBS} ENV ${ARG_ENV})
    foreach(program ${ARG_PROGRAMS})
      if(TARGET ${program})
        add_dependencies(${target} ${program})
      endif()
    endforeach()
  endforeach()
endfunction()
