# trelvo_add_test(NAME SOURCES ... LIBS ... [TIMEOUT s] [REAL_TIME gtest-filter])
# One GoogleTest binary per component; ctest runs each test case on its own so that
# `ctest -j` spreads them over the cores. Test cases matching REAL_TIME check throughput at the
# source's pace (every frame analysed, frames per second): ctest runs them alone, so that the
# suite's own parallelism never starves them.
include(GoogleTest)
function(trelvo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;REAL_TIME" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TRELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TRELVO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TRELVO_SANITIZER_SLOWDOWN=${TRELVO_SANITIZER_SLOWDOWN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented builds run slower: more time, the same checks.
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TRELVO_SANITIZER_SLOWDOWN}")
  math(EXPR T_DISCOVERY "60 * ${TRELVO_SANITIZER_SLOWDOWN}")
  if(T_REAL_TIME)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      TEST_FILTER "-${T_REAL_TIME}"
      DISCOVERY_TIMEOUT ${T_DISCOVERY} PROPERTIES TIMEOUT ${T_TIMEOUT})
    gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      TEST_FILTER "${T_REAL_TIME}"
      DISCOVERY_TIMEOUT ${T_DISCOVERY} PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      DISCOVERY_TIMEOUT ${T_DISCOVERY} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
