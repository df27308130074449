# Run by CTest before it runs tests (see romlift_gtest): lists the cases of
# one GoogleTest program and writes the CTest tests that run them.
#
# A test is named after its program and suite (and case), e.g.
# "road14_tests:Builds/Road14.Scenario/rlift_a", since two programs may hold
# suites of one name.  Each suite runs as one CTest test (one process for all its cases), except
# the suites named in `split` and every suite when `per_case` is on, which
# run one process per case.  A process start costs little in a normal build
# but about 0.4 s under the sanitizers, most of it LeakSanitizer's scan at
# exit, so per-suite processes save most of a sanitizer test run.
#
# Variables set by the caller:
#   exe           the test program
#   tests_file    the CTest script to write
#   target        the program's target name (for messages)
#   per_case      ON: one CTest test per case
#   split         suites that run one process per case anyway
#   labels        the tests' labels
#   env           NAME=value entries of the tests' environment
#   case_timeout  seconds one case may run (enforced by the program itself)
#   suite_cap     most seconds one CTest test may run
#   workdir       working directory of the tests
#   discovery_timeout  seconds the listing may take

execute_process(
  COMMAND "${exe}" --gtest_list_tests
  WORKING_DIRECTORY "${workdir}"
  TIMEOUT ${discovery_timeout}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE listing_rc)
if(NOT listing_rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${target} failed (${listing_rc}):\n${listing}\n${listing_err}")
endif()

# The listing: a suite per unindented line ("Suite." or "Prefix/Suite.",
# maybe followed by "  # TypeParam = ..."), its cases indented below it
# ("  Case" or "  Case/param  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("cases_${suite}" "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    # Disabled cases do not run unless asked for, as with a plain run.
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^(.*/)?DISABLED_")
      list(APPEND "cases_${suite}" "${case}")
    endif()
  endif()
endforeach()

set(q_env "[==[${env}]==]")
set(q_labels "[==[${labels}]==]")
set(out "# Written by RomliftGtestRegister.cmake from ${exe} --gtest_list_tests\n")
set(count 0)
macro(romlift_add name filter timeout cost)
  string(APPEND out
    "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
    " LABELS ${q_labels} ENVIRONMENT ${q_env}"
    " TIMEOUT ${timeout} COST ${cost})\n")
  math(EXPR count "${count} + 1")
endmacro()

foreach(suite IN LISTS suites)
  set(cases "${cases_${suite}}")
  list(LENGTH cases n)
  if(n EQUAL 0)
    continue()
  endif()
  list(FIND split "${suite}" split_at)
  if(per_case OR split_at GREATER -1)
    # A split suite holds long cases: they start first, so that the last
    # minutes of a run are not one long case on one core.
    if(split_at GREATER -1)
      set(cost 1000)
    else()
      set(cost 1)
    endif()
    foreach(case IN LISTS cases)
      romlift_add("${target}:${suite}.${case}" "${suite}.${case}" ${case_timeout} ${cost})
    endforeach()
  else()
    # The program stops a case that runs past case_timeout; the suite's own
    # limit only catches a process that hangs outside any case.
    math(EXPR timeout "${case_timeout} * ${n}")
    if(timeout GREATER suite_cap)
      set(timeout ${suite_cap})
    endif()
    romlift_add("${target}:${suite}" "${suite}.*" ${timeout} ${n})
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${target} lists no tests:\n${listing}")
endif()
file(WRITE "${tests_file}" "${out}")
