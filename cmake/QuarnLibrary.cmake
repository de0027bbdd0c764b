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
# At -O2 most of a library source's time is its own code, yet the headers a batch shares still
# make batches of 16 cheaper than batches of 8, and batches of 32 cheaper again: the batches of
# quarn_sim, quarn_client and the window client took 8 % less time than in batches of 16.
set(QUARN_UNITY_LIBS_BATCH 32 CACHE STRING "Sources per batch of a library with QUARN_UNITY_LIBS")

# quarn_unity_library(<target>): batches a library's sources when QUARN_UNITY_LIBS is on.
function(quarn_unity_library name)
  if(NOT QUARN_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_LIBS_BATCH}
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
# redefinition error, mended by renaming one of them. Likewise a namespace a fixture header opens
# (`quarn_replica::testing`) hides the global one of that name in the files after it: `::testing`.
option(QUARN_UNITY_TESTS "Compile test and benchmark executables in batches" ON)
# Batches of 64 (a target of up to 64 sources is one batch) built all test and benchmark
# executables cold at two jobs in 913 and 981 CPU-s (7:42, 8:16) against 1116 and 1032 (9:25,
# 8:41) for batches of 16, two side-by-side pairs at load 5-6; the largest compile peaks at
# 2.9 GB against 1.9 GB.
set(QUARN_UNITY_BATCH 64 CACHE STRING "Sources per batch of a test or benchmark executable")
# The optimization flag of test executables in RelWithDebInfo (empty: the build type's -O2).
# Benchmarks keep -O2, as their figures are the point.
set(QUARN_TEST_OPTIMIZE "" CACHE STRING "Optimization flag of the test executables in RelWithDebInfo, e.g. -O1")

# Under AddressSanitizer a test process spends a few tenths of a CPU second starting up, more than
# most tests take, and under ThreadSanitizer a good part of that: with this on (the sanitizer and
# ThreadSanitizer runs), each test executable is one CTest test that runs all of its tests in one
# process instead of one process per test.
option(QUARN_TESTS_PER_EXECUTABLE "Register each test executable as one CTest test" OFF)

function(quarn_test_target_settings name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(QUARN_UNITY_TESTS)
    # In a batch every file is an included one, so a test of a fixture from an anonymous
    # namespace would be reported as a header type with internal linkage.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_BATCH})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quarn_test_executable_settings(<name>): a test executable's settings, with the test optimization
# flag; for executables not made by quarn_add_tests.
function(quarn_test_executable_settings name)
  quarn_test_target_settings(${name})
  if(QUARN_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:${QUARN_TEST_OPTIMIZE}>)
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
  quarn_test_executable_settings(${name})
  if(QUARN_TESTS_PER_EXECUTABLE)
    # A test executable built of the ThreadSanitizer suites' files alone runs those suites only.
    set(filter)
    if(QUARN_TSAN_SUITES AND name IN_LIST QUARN_TSAN_TARGETS_ALONE)
      list(TRANSFORM QUARN_TSAN_SUITES APPEND ".*" OUTPUT_VARIABLE patterns)
      list(JOIN patterns ":" patterns)
      set(filter --gtest_filter=${patterns})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${filter})
  elseif(QUARN_TESTS_PER_SUITE)
    quarn_discover_suites(${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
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
# A large test executable of which only a few suites run under the sanitizer would cost a full
# instrumented build of every file; with suites named, a test executable in QUARN_TSAN_TARGETS_ALONE
# is built of the files that define them only.
set(QUARN_TSAN_SUITES "" CACHE STRING "Test suites that run under ThreadSanitizer from the test targets built alone")
# Likewise a large library of which those suites run a few files: an entry <target>:<regex>
# builds the target of its sources whose path below its folder matches only (a suite that needs
# another fails to link, so the pattern is widened, never silently narrowed).
set(QUARN_TSAN_SOURCES "" CACHE STRING "<target>:<regex> entries: the only sources built of a target built alone")

# _quarn_compiled_sources(<target> <others_var> <compiled_var>): the target's sources that are
# not compiled (headers, generated headers) and the full paths of those that are.
function(_quarn_compiled_sources target others_var compiled_var)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(others)
  set(compiled)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    if(path MATCHES "\\.(cpp|cc|c|S|s)$")
      list(APPEND compiled ${path})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  set(${others_var} ${others} PARENT_SCOPE)
  set(${compiled_var} ${compiled} PARENT_SCOPE)
endfunction()

# _quarn_tsan_keep_suite_sources(<target>): drops the target's test files that define none of
# QUARN_TSAN_SUITES; a target left without any is a configuration error, as its suites would
# silently not run.
function(_quarn_tsan_keep_suite_sources target)
  list(JOIN QUARN_TSAN_SUITES "|" suites)
  _quarn_compiled_sources(${target} kept compiled)
  set(defining)
  foreach(path IN LISTS compiled)
    file(STRINGS ${path} defines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*(${suites})[ \t]*,")
    if(defines)
      list(APPEND defining ${path})
    endif()
  endforeach()
  if(NOT defining)
    message(FATAL_ERROR "${target} defines none of the suites in QUARN_TSAN_SUITES (${QUARN_TSAN_SUITES})")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${defining})
endfunction()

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

# Without a compiler cache (or with a cold one) the libraries left uninstrumented would compile a
# second time; given the test build's tree, whose flags are the same, they are linked from there
# instead (brought up to date first). A tree with other flags is not used.
set(QUARN_TSAN_REUSE_BUILD "" CACHE PATH "Build tree with the same flags whose uninstrumented libraries are linked")

function(_quarn_static_libraries dir out_var)
  set(found ${${out_var}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _quarn_static_libraries(${subdir} found)
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# _quarn_tsan_reuse(<instrumented targets...>): every other static library of the project links
# the archive of QUARN_TSAN_REUSE_BUILD and compiles nothing here.
function(_quarn_tsan_reuse)
  set(reuse ${QUARN_TSAN_REUSE_BUILD})
  if(NOT reuse)
    return()
  endif()
  set(keys CMAKE_BUILD_TYPE CMAKE_CXX_COMPILER CMAKE_C_COMPILER CMAKE_CXX_FLAGS CMAKE_C_FLAGS QUARN_WERROR
    QUARN_LINE_TABLES QUARN_UNITY_LIBS QUARN_UNITY_LIBS_BATCH QUARN_SANITIZE QUARN_PURE_ONLY)
  if(NOT EXISTS ${reuse}/CMakeCache.txt)
    message(STATUS "ThreadSanitizer build: ${reuse} is not a build tree; every library compiles here")
    return()
  endif()
  load_cache(${reuse} READ_WITH_PREFIX reuse_ ${keys})
  foreach(key IN LISTS keys)
    if(NOT "${reuse_${key}}" STREQUAL "${${key}}")
      message(STATUS "ThreadSanitizer build: ${reuse} differs in ${key}; every library compiles here")
      return()
    endif()
  endforeach()
  set(libraries)
  _quarn_static_libraries(${CMAKE_SOURCE_DIR} libraries)
  set(reused)
  set(archives)
  foreach(target IN LISTS libraries)
    if(target IN_LIST ARGN)
      continue()
    endif()
    get_target_property(dir ${target} BINARY_DIR)
    file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${dir})
    set(archive ${reuse}/${relative}/${CMAKE_STATIC_LIBRARY_PREFIX}${target}${CMAKE_STATIC_LIBRARY_SUFFIX})
    # The target keeps its usage requirements and generated headers but compiles nothing; its
    # users link the other tree's archive first, before the project's libraries it needs (the
    # system ones follow from the target itself).
    add_library(${target}_reused STATIC IMPORTED GLOBAL)
    set_target_properties(${target}_reused PROPERTIES IMPORTED_LOCATION ${archive})
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links)
    endif()
    set(own_links)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${link}")
      if(TARGET ${name})
        get_target_property(imported ${name} IMPORTED)
        if(NOT imported)
          list(APPEND own_links ${name})
        endif()
      endif()
    endforeach()
    set_target_properties(${target}_reused PROPERTIES INTERFACE_LINK_LIBRARIES "${own_links}")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${target}_reused;${links}")
    set(stub ${CMAKE_BINARY_DIR}/quarn_tsan_reused.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// The objects of these libraries are those of another build tree.\n")
    _quarn_compiled_sources(${target} kept compiled)
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${stub})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    list(APPEND reused ${target})
    list(APPEND archives ${archive})
  endforeach()
  if(NOT reused)
    return()
  endif()
  add_custom_target(quarn_tsan_reused COMMAND ${CMAKE_COMMAND} --build ${reuse} --target ${reused}
    BYPRODUCTS ${archives} COMMENT "Bringing the reused libraries of ${reuse} up to date" VERBATIM)
  foreach(target IN LISTS reused)
    add_dependencies(${target} quarn_tsan_reused)
  endforeach()
  list(JOIN reused " " shown)
  message(STATUS "ThreadSanitizer build links from ${reuse}: ${shown}")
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
    get_target_property(type ${target} TYPE)
    if(QUARN_TSAN_SUITES AND type STREQUAL "EXECUTABLE")
      _quarn_tsan_keep_suite_sources(${target})
    endif()
    list(APPEND instrumented ${target})
  endforeach()
  list(REMOVE_DUPLICATES instrumented)
  # Asio's fences are not modelled by the sanitizer (-Wno-tsan); its locks and atomics are.
  set(flags -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  foreach(entry IN LISTS QUARN_TSAN_SOURCES)
    if(NOT entry MATCHES "^([^:]+):(.+)$")
      message(FATAL_ERROR "QUARN_TSAN_SOURCES entry ${entry} is not <target>:<regex>")
    endif()
    set(target ${CMAKE_MATCH_1})
    set(pattern "^(${CMAKE_MATCH_2})$")
    if(NOT target IN_LIST QUARN_TSAN_TARGETS_ALONE)
      message(FATAL_ERROR "QUARN_TSAN_SOURCES names ${target}, which QUARN_TSAN_TARGETS_ALONE does not")
    endif()
    _quarn_compiled_sources(${target} kept compiled)
    get_target_property(dir ${target} SOURCE_DIR)
    set(matched)
    foreach(path IN LISTS compiled)
      file(RELATIVE_PATH relative ${dir} ${path})
      if(relative MATCHES "${pattern}")
        list(APPEND matched ${path})
      endif()
    endforeach()
    if(NOT matched)
      message(FATAL_ERROR "QUARN_TSAN_SOURCES entry ${entry} matches no source of ${target}")
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${matched})
    list(LENGTH matched count)
    message(STATUS "ThreadSanitizer build of ${target}: ${count} of its sources")
  endforeach()
  foreach(target IN LISTS instrumented)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${flags}>)
  endforeach()
  if(instrumented)
    _quarn_tsan_reuse(${instrumented})
  endif()
  if(instrumented)
    list(JOIN instrumented " " shown)
    message(STATUS "ThreadSanitizer on: ${shown}")
  endif()
endfunction()
