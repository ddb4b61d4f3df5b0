enable_testing()
include(GoogleTest)

# zelvar_add_subdirectory_if_present(dir): adds a source folder once it has a CMakeLists.txt.
function(zelvar_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Every test file reads GoogleTest, GoogleMock and much of the standard library, which takes
# seconds per file: they are precompiled once, in `zelvar_test_headers`, and every test
# executable reuses that header. It is an executable itself so that it is compiled with exactly
# the flags of the test executables (a static library's -fPIC would not match their -fPIE).
#
# A test's own files are compiled with -Og (the code under test keeps the build's optimisation):
# they are mostly assertions and fixtures, whose optimisation costs a third of their compile time
# and saves nothing that matters when the tests run.
set(ZELVAR_TEST_COMPILE_OPTIONS -Og)
function(zelvar_reuse_test_headers target)
  if(NOT TARGET zelvar_test_headers)
    add_executable(zelvar_test_headers EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
    # It is no program: it lies with the test executables, not beside the programs in bin/.
    set_target_properties(zelvar_test_headers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(zelvar_test_headers PRIVATE ${ZELVAR_TEST_COMPILE_OPTIONS})
    target_link_libraries(zelvar_test_headers PRIVATE GTest::gtest GTest::gmock)
    zelvar_precompile_headers(zelvar_test_headers
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional>
      <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <vector>)
  endif()
  target_compile_options(${target} PRIVATE ${ZELVAR_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM zelvar_test_headers)
  get_target_property(_launcher zelvar_test_headers CXX_COMPILER_LAUNCHER)
  if(_launcher)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_launcher}")
  endif()
endfunction()

# zelvar_add_gtest(NAME name SOURCES ... LIBS ... [TSAN] [INPUT] [COST seconds])
#   A GoogleTest executable registered with ctest. Tests marked TSAN also build and run in the
#   ThreadSanitizer build (ZELVAR_TSAN_SUBSET); the others are skipped there. Tests marked INPUT
#   feed outside input (files, protocol lines, command lines) to the code that reads it; they
#   carry the label "unit-input" (or "tsan-input") and the target `input_tests` builds just
#   them, for the AddressSanitizer and UndefinedBehaviorSanitizer build. COST, for an executable
#   whose tests run for many seconds, makes a parallel ctest start them first, so that a fresh
#   run does not end on one long test that prints nothing until it finishes.
define_property(GLOBAL PROPERTY ZELVAR_TSAN_TESTS BRIEF_DOCS "tsan tests" FULL_DOCS "tsan tests")
define_property(GLOBAL PROPERTY ZELVAR_INPUT_TESTS BRIEF_DOCS "input tests" FULL_DOCS "input tests")
function(zelvar_add_gtest)
  cmake_parse_arguments(T "TSAN;INPUT" "NAME;COST" "SOURCES;LIBS" ${ARGN})
  if(ZELVAR_TSAN_SUBSET AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zelvar_reuse_test_headers(${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_label unit)
  if(T_TSAN)
    set(_label tsan)
    set_property(GLOBAL APPEND PROPERTY ZELVAR_TSAN_TESTS ${T_NAME})
  endif()
  if(T_INPUT)
    # One label only: discovery flattens a list of labels. `ctest -L` takes a regular
    # expression, so "-L tsan" and "-L input" both select "tsan-input".
    string(APPEND _label -input)
    set_property(GLOBAL APPEND PROPERTY ZELVAR_INPUT_TESTS ${T_NAME})
  endif()
  # A value-parameterised test is named by its suite's name generator, never by its printed
  # parameter (a struct prints as raw bytes, pointers included, which change from build to build).
  set(_cost)
  if(T_COST)
    set(_cost COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS ${_label} TIMEOUT 300 ${_cost})
endfunction()
