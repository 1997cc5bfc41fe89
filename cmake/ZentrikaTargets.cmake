# zentrika_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program per area. Every test process runs in a private temporary HOME
# (see tests/support/TestMain.cpp), so tests can run in parallel and never touch real files.
function(zentrika_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE zentrika_test_support ${ARG_LIBS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels "")
  if(ARG_NAME IN_LIST ZENTRIKA_CONCURRENCY_TESTS)
    # Run again under ThreadSanitizer (tsan preset: label "concurrency", target concurrency_tests).
    set(labels LABELS concurrency)
    if(TARGET concurrency_tests)
      add_dependencies(concurrency_tests ${ARG_NAME})
    endif()
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_NAME}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels})
endfunction()

# zentrika_add_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(zentrika_add_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE benchmark::benchmark zentrika_private_environment ${ARG_LIBS})
endfunction()
