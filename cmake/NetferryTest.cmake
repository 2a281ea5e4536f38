include(GoogleTest)
find_package(Threads REQUIRED)

# netferry_test(NAME LIBS lib...) builds every *.cpp of the calling folder
# into one GoogleTest binary and registers its tests with CTest.
function(netferry_test name)
  # ENV: "NAME=value" entries for this binary's runs, after the common ones
  # (a later entry of a name wins).
  cmake_parse_arguments(T "" "" "LIBS;ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A module whose tests have not landed yet has no test binary.
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # NETFERRY_UNITY_TESTS: the binary's files compiled as one, so the test
  # framework's headers are read once a binary, not once a file.
  if(NETFERRY_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
    # gcc takes an included file for a header, and a fixture of its unnamed
    # namespace for one that every file including it would get anew.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # No test may ever power the machine off: power actions are recorded,
  # and one that would run for real ends the test instead.
  # The tests' HTTPS requests go to loopback peers, never through a proxy
  # of the machine's environment.
  # The environment comes in through a launcher: a list in the ENVIRONMENT
  # property would be split by the test discovery.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1;NETFERRY_SOURCE_DIR=${PROJECT_SOURCE_DIR};NETFERRY_BIN_DIR=${CMAKE_BINARY_DIR}/bin;W32_POWER_LOG=${CMAKE_BINARY_DIR}/tests/power-actions.log;NETFERRY_NO_POWER=1;no_proxy=*;NO_PROXY=*;${T_ENV}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
