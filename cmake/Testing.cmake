include(GoogleTest)

# vantoria_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS slow])
# One GoogleTest executable; each test case becomes a CTest test.
function(vantoria_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vantoria_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VANTORIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}")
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
