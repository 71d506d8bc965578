# Helpers shared by every directory.

# varkel_unit_test(NAME SOURCES ... LIBS ...): a GoogleTest program labelled "unit"; these also run
# under the sanitizers.
function(varkel_unit_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT VARKEL_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    target_compile_options(${name} PRIVATE -include${CMAKE_SOURCE_DIR}/tests/support/win_compat.h)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # A program that logs to its state folder writes there, never into the home of whoever runs ctest.
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

# varkel_integration_test(NAME SOURCES ... LIBS ... [ENV ...]): real processes on loopback.
function(varkel_integration_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
  # They start Linux programs (v2ray, the lab servers) beside the one under test; the Windows
  # build's programs are driven under Wine by scripts/test-windows instead.
  if(NOT VARKEL_TESTS OR VARKEL_UNIT_ONLY OR WIN32)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VARKEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state;${A_ENV}")
endfunction()

# varkel_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with VARKEL_FUZZ.
function(varkel_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VARKEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VARKEL_FUZZERS ${name})
endfunction()
