# Shared flags and helpers for every library, test and benchmark target.

add_library(quarn_flags INTERFACE)
target_compile_options(quarn_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -ffp-contract=off -fno-fast-math>)
if(QUARN_WERROR)
  target_compile_options(quarn_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
endif()
# At -O2 full debug information costs about a third more compile time per library source; builds
# that only need backtraces (the test, sanitizer and fuzz runs) keep line tables alone.
if(QUARN_LINE_TABLES)
  target_compile_options(quarn_flags INTERFACE $<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:Debug,RelWithDebInfo>>:-g1>)
endif()
if(QUARN_SANITIZE)
  target_compile_options(quarn_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(quarn_flags INTERFACE -fsanitize=address,undefined)
endif()

# quarn_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Creates <name> with the alias quarn::<suffix>, public headers in include/.
function(quarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  string(REGEX REPLACE "^quarn_" "" short ${name})
  add_library(quarn::${short} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC quarn_flags ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Tests and benchmarks carry line tables only in RelWithDebInfo: at -O2 full debug information
# costs ~15-20 % of their compile time (and triples their objects); libraries and the program keep
# it, and a Debug build keeps it everywhere.
# Test and benchmark executables compile their sources in batches of QUARN_UNITY_BATCH: most of a
# test file's time goes to the headers and templates it shares with the others (GoogleTest, Asio,
# the codec, the fakes). File-local names (helpers, fixtures and constants in anonymous
# namespaces) meet in one batch, so they must differ across a target's files: a clash is a
# redefinition error, mended by renaming one of them.
option(QUARN_UNITY_TESTS "Compile test and benchmark executables in batches" ON)
set(QUARN_UNITY_BATCH 8 CACHE STRING "Sources per batch of a test or benchmark executable")

function(quarn_test_target_settings name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(QUARN_UNITY_TESTS)
    # In a batch every file is an included one, so a test of a fixture from an anonymous
    # namespace would be reported as a header type with internal linkage.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_BATCH})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quarn_add_tests(<name> SOURCES ... [DEPS ...]): one GoogleTest executable, discovered by CTest.
function(quarn_add_tests name)
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quarn_flags ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE QUARN_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  quarn_test_target_settings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# quarn_add_bench(<name> SOURCES ... [DEPS ...]): one Google Benchmark executable.
function(quarn_add_bench name)
  if(NOT QUARN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quarn_flags ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  quarn_test_target_settings(${name})
endfunction()
