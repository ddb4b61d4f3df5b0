enable_testing()
include(GoogleTest)

# zelvar_add_subdirectory_if_present(dir): adds a source folder once it has a CMakeLists.txt.
function(zelvar_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# zelvar_add_gtest(NAME name SOURCES ... LIBS ... [TSAN] [INPUT])
#   A GoogleTest executable registered with ctest. Tests marked TSAN also build and run in the
#   ThreadSanitizer build (ZELVAR_TSAN_SUBSET); the others are skipped there. Tests marked INPUT
#   feed outside input (files, protocol lines, command lines) to the code that reads it; they
#   carry the label "unit-input" (or "tsan-input") and the target `input_tests` builds just
#   them, for the AddressSanitizer and UndefinedBehaviorSanitizer build.
define_property(GLOBAL PROPERTY ZELVAR_TSAN_TESTS BRIEF_DOCS "tsan tests" FULL_DOCS "tsan tests")
define_property(GLOBAL PROPERTY ZELVAR_INPUT_TESTS BRIEF_DOCS "input tests" FULL_DOCS "input tests")
function(zelvar_add_gtest)
  cmake_parse_arguments(T "TSAN;INPUT" "NAME" "SOURCES;LIBS" ${ARGN})
  if(ZELVAR_TSAN_SUBSET AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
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
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${_label} TIMEOUT 300)
endfunction()
