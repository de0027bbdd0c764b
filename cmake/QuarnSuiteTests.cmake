# Test executables registered with CTest one suite at a time (QUARN_TESTS_PER_SUITE, the test
# script's choice): a test process starts in about a tenth of a CPU second, more than most tests
# take, and a suite's tests share what the process built once. The suites stay apart, so a fault
# is still reported by suite and the run stays parallel.
option(QUARN_TESTS_PER_SUITE "Register each test suite of a test executable as one CTest test" OFF)
set(_quarn_suites_script ${CMAKE_CURRENT_LIST_FILE})

# quarn_discover_suites(<target> [PREFIX <prefix>] [ENVIRONMENT <var=value>...]): after each link,
# lists the executable's suites and registers "<prefix><target>.<suite>" for each.
function(quarn_discover_suites target)
  cmake_parse_arguments(ARG "" "PREFIX" "ENVIRONMENT" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${ARG_PREFIX}${target}")
  set(listed "${base}_suites.cmake")
  list(JOIN ARG_ENVIRONMENT "," environment)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "QUARN_SUITES_EXE=$<TARGET_FILE:${target}>" -D "QUARN_SUITES_OUT=${listed}"
      -D "QUARN_SUITES_NAME=${ARG_PREFIX}${target}" -D "QUARN_SUITES_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "QUARN_SUITES_ENV=${environment}" -P ${_quarn_suites_script}
    BYPRODUCTS ${listed}
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${listed}\")\n  include(\"${listed}\")\nelse()\n"
    "  add_test(${ARG_PREFIX}${target}_NOT_BUILT ${ARG_PREFIX}${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Run as a script after a link: writes the CTest file of the executable's suites.
if(CMAKE_SCRIPT_MODE_FILE AND QUARN_SUITES_EXE)
  execute_process(COMMAND "${QUARN_SUITES_EXE}" --gtest_list_tests OUTPUT_VARIABLE listing
    RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${QUARN_SUITES_EXE} failed: ${status}")
  endif()
  # A type parameter's name may hold a semicolon, which would split the list.
  string(REPLACE ";" "," listing "${listing}")
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # Suite lines end with a dot (and may carry a comment); test lines are indented.
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      set(name "${QUARN_SUITES_NAME}.${CMAKE_MATCH_1}")
      string(APPEND content "add_test([==[${name}]==] \"${QUARN_SUITES_EXE}\" [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT 600 WORKING_DIRECTORY \"${QUARN_SUITES_DIR}\"")
      if(QUARN_SUITES_ENV)
        string(REPLACE "," ";" environment "${QUARN_SUITES_ENV}")
        string(APPEND content " ENVIRONMENT \"${environment}\"")
      endif()
      string(APPEND content ")\n")
    endif()
  endforeach()
  file(WRITE "${QUARN_SUITES_OUT}" "${content}")
endif()
