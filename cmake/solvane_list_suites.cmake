# Run by CTest before the tests (never by the build): lists a GoogleTest
# program's suites and adds one CTest test per suite, which runs every test of
# that suite in one process.
#
# Input variables, set by the include file that solvane_add_gtest_suites
# generates: SOLVANE_TARGET, SOLVANE_PROGRAM, SOLVANE_RUNNER, SOLVANE_FILTER
# (empty: every test), SOLVANE_PROPERTIES (CTest properties, as CMake text),
# SOLVANE_SUITES_FILE, SOLVANE_WORKING_DIRECTORY, SOLVANE_TIMEOUT,
# SOLVANE_SUITE_TIMEOUTS ("Suite=seconds" items) and SOLVANE_INCLUDE_FILE
# (that include file itself).
#
# A Wine process start costs far more than most of our tests do, so a process
# per test made the starts most of the suite's time.

# Writes the CTest lines for SOLVANE_PROGRAM's suites into SOLVANE_SUITES_FILE.
function(solvane_write_suites)
  set(filter "${SOLVANE_FILTER}")
  if(filter STREQUAL "")
    set(filter "*")
  endif()
  execute_process(
    COMMAND "${SOLVANE_RUNNER}" "${SOLVANE_PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
    WORKING_DIRECTORY "${SOLVANE_WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result
    TIMEOUT ${SOLVANE_TIMEOUT})
  if(NOT result EQUAL 0)
    # One failing test says why, so a program that cannot even list its tests
    # fails the run instead of silently contributing nothing.
    string(REPLACE "\"" "'" errors "${errors}${listing}")
    string(REPLACE "\n" " " errors "${errors}")
    # Written apart and not kept: a listing that failed by chance is tried
    # again by the next run.
    file(REMOVE "${SOLVANE_SUITES_FILE}")
    file(WRITE "${SOLVANE_SUITES_FILE}.failed"
         "add_test(\"${SOLVANE_TARGET}.listing\" \"${CMAKE_COMMAND}\" -E echo "
         "\"listing ended with ${result}: ${errors}\")\n"
         "set_tests_properties(\"${SOLVANE_TARGET}.listing\" PROPERTIES "
         "FAIL_REGULAR_EXPRESSION \"listing ended\")\n")
    return()
  endif()

  # Suite lines end with '.' (typed and parameterised suites may carry a
  # "# TypeParam = ..." comment); test lines start with two spaces and may
  # carry a "# GetParam() = ..." comment. Disabled tests are left out, as
  # GoogleTest would skip them.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      set(test "${CMAKE_MATCH_1}")
      if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
        list(FIND suites "${suite}" known)
        if(known EQUAL -1)
          list(APPEND suites "${suite}")
          set(tests_of_${suite} "")
        endif()
        string(APPEND tests_of_${suite} ":${suite}.${test}")
      endif()
    endif()
  endforeach()

  set(content "")
  foreach(item IN LISTS SOLVANE_SUITE_TIMEOUTS)
    if(item MATCHES "^(.+)=([0-9]+)$")
      set(timeout_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    # A filtered program runs exactly the suite's listed tests; otherwise the
    # whole suite.
    set(suite_filter "${suite}.*")
    if(NOT SOLVANE_FILTER STREQUAL "")
      string(SUBSTRING "${tests_of_${suite}}" 1 -1 suite_filter)
    endif()
    string(APPEND content
           "add_test(\"${suite}\" \"${SOLVANE_RUNNER}\" \"${SOLVANE_PROGRAM}\" \"--gtest_filter=${suite_filter}\")\n"
           "set_tests_properties(\"${suite}\" PROPERTIES WORKING_DIRECTORY \"${SOLVANE_WORKING_DIRECTORY}\" "
           "LABELS \"${SOLVANE_TARGET}\" ${SOLVANE_PROPERTIES})\n")
    if(DEFINED timeout_of_${suite})
      string(APPEND content
             "set_tests_properties(\"${suite}\" PROPERTIES TIMEOUT ${timeout_of_${suite}})\n")
    endif()
  endforeach()
  file(WRITE "${SOLVANE_SUITES_FILE}" "${content}")
endfunction()

if(NOT EXISTS "${SOLVANE_PROGRAM}")
  add_test("${SOLVANE_TARGET}.NOT_BUILT" "${SOLVANE_PROGRAM}")
  return()
endif()
# A changed program, or changed limits, list the suites again.
if(NOT EXISTS "${SOLVANE_SUITES_FILE}" OR "${SOLVANE_PROGRAM}" IS_NEWER_THAN "${SOLVANE_SUITES_FILE}"
   OR "${SOLVANE_INCLUDE_FILE}" IS_NEWER_THAN "${SOLVANE_SUITES_FILE}")
  solvane_write_suites()
endif()
if(EXISTS "${SOLVANE_SUITES_FILE}")
  include("${SOLVANE_SUITES_FILE}")
else()
  include("${SOLVANE_SUITES_FILE}.failed")
endif()
