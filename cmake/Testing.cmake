include(GoogleTest)

# Every test case has a time limit, so a hang fails under the test's name instead of stalling
# the run: the limit of its executable (TIMEOUT, in seconds; windowed tests drive a real program
# on a display and get more), times the scale (sanitizer builds run several times slower). The
# limits are written when a test program's cases are listed, after it is linked.
set(VANTORIA_TEST_TIMEOUT 120 CACHE STRING "Seconds a test case may run")
set(VANTORIA_WINDOWED_TEST_TIMEOUT 300 CACHE STRING "Seconds a windowed test case may run")
if(VANTORIA_SANITIZE)
  set(vantoria_default_timeout_scale 4)
else()
  set(vantoria_default_timeout_scale 1)
endif()
set(VANTORIA_TEST_TIMEOUT_SCALE ${vantoria_default_timeout_scale} CACHE STRING "Factor on every test's time limit")

# vantoria_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS slow] [TIMEOUT seconds])
# One GoogleTest executable; each test case becomes a CTest test.
function(vantoria_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    if("windowed" IN_LIST T_LABELS)
      set(T_TIMEOUT ${VANTORIA_WINDOWED_TEST_TIMEOUT})
    else()
      set(T_TIMEOUT ${VANTORIA_TEST_TIMEOUT})
    endif()
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${VANTORIA_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vantoria_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VANTORIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # An empty LABELS value would vanish from the list and take the next word as the label.
  set(properties TIMEOUT ${timeout})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VANTORIA_THREAD_TESTS ${name})
  endif()
endfunction()

# vantoria_thread_tests: builds just the test programs labelled "threads", for the
# ThreadSanitizer pass. Call once, after every test has been added.
function(vantoria_add_thread_tests_target)
  get_property(tests GLOBAL PROPERTY VANTORIA_THREAD_TESTS)
  add_custom_target(vantoria_thread_tests)
  if(tests)
    add_dependencies(vantoria_thread_tests ${tests})
  endif()
endfunction()
