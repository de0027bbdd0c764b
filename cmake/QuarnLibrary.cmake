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

# The project's libraries compile their sources in batches too when QUARN_UNITY_LIBS is on (the
# scripts turn it on; it halves their compile time). Their file-local names must then differ across
# a library's sources like the tests' do. A source that sets a diagnostic for the whole file
# (`#pragma GCC diagnostic` at the start of a line) compiles alone: in a batch its setting would
# miss the headers another file included first. Each batched file is wrapped in a diagnostic
# push and pop, so a setting added later cannot leak into the files after it.
option(QUARN_UNITY_LIBS "Compile the project's libraries in batches" OFF)

# quarn_unity_library(<target>): batches a library's sources when QUARN_UNITY_LIBS is on.
function(quarn_unity_library name)
  if(NOT QUARN_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_BATCH}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
  target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  get_target_property(sources ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    if(path MATCHES "\\.(cpp|cc|c)$" AND EXISTS ${path})
      file(STRINGS ${path} pragmas REGEX "^#pragma GCC diagnostic")
      if(pragmas)
        set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# quarn_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Creates <name> with the alias quarn::<suffix>, public headers in include/.
function(quarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quarn_unity_library(${name})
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
# The optimization flag of test executables in RelWithDebInfo (empty: the build type's -O2).
# Benchmarks keep -O2, as their figures are the point.
set(QUARN_TEST_OPTIMIZE "" CACHE STRING "Optimization flag of the test executables in RelWithDebInfo, e.g. -O1")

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
  if(QUARN_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:${QUARN_TEST_OPTIMIZE}>)
  endif()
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

# ThreadSanitizer on chosen targets of a full configuration (scripts/test-tsan.sh): the targets in
# QUARN_TSAN_TARGETS are instrumented with every library of this project they link, those in
# QUARN_TSAN_TARGETS_ALONE by themselves. The rest compiles exactly as in the test build, so the
# compiler cache serves it. The runtime intercepts locks, condition variables and thread starts
# wherever they are called; only atomics in uninstrumented code go unseen, so code that hands data
# between threads with atomics must be instrumented.
set(QUARN_TSAN_TARGETS "" CACHE STRING "Targets built with ThreadSanitizer, with the libraries they link")
set(QUARN_TSAN_TARGETS_ALONE "" CACHE STRING "Targets built with ThreadSanitizer, without their libraries")

function(_quarn_tsan_closure target out_var)
  set(seen ${${out_var}})
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(real ${target} ALIASED_TARGET)
  if(real)
    set(target ${real})
  endif()
  get_target_property(imported ${target} IMPORTED)
  get_target_property(type ${target} TYPE)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR target IN_LIST seen)
    return()
  endif()
  list(APPEND seen ${target})
  get_target_property(deps ${target} LINK_LIBRARIES)
  get_target_property(interface_deps ${target} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps interface_deps)
    if(dep AND TARGET ${dep})
      _quarn_tsan_closure(${dep} seen)
    endif()
  endforeach()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

function(quarn_apply_tsan)
  set(instrumented)
  foreach(target IN LISTS QUARN_TSAN_TARGETS)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "QUARN_TSAN_TARGETS names ${target}, which this configuration does not build")
    endif()
    _quarn_tsan_closure(${target} instrumented)
  endforeach()
  foreach(target IN LISTS QUARN_TSAN_TARGETS_ALONE)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "QUARN_TSAN_TARGETS_ALONE names ${target}, which this configuration does not build")
    endif()
    list(APPEND instrumented ${target})
  endforeach()
  list(REMOVE_DUPLICATES instrumented)
  foreach(target IN LISTS instrumented)
    # Asio's fences are not modelled by the sanitizer (-Wno-tsan); its locks and atomics are.
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan>)
  endforeach()
  if(instrumented)
    list(JOIN instrumented " " shown)
    message(STATUS "ThreadSanitizer on: ${shown}")
  endif()
endfunction()
