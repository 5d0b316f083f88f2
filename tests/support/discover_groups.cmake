# GoogleTest cases registered with CTest in groups: one process runs several consecutive cases of
# one suite, or a few short suites, since a test program's start and end (the sanitizers' runtime, a
# private X server) cost more than most cases. Included, this file defines kr5_gtest_groups; run
# with `cmake -P` after each build of a test program, it lists the program's cases and writes the
# groups.
#
#   kr5_gtest_groups(<target> [ONE_PER_CASE] [GROUP_SIZE <n>] [WORKING_DIRECTORY <dir>]
#                    [DISCOVERY_TIMEOUT <s>] [PROPERTIES <name> <value>...])
#
# A suite of up to GROUP_SIZE (32) cases is one test named after the suite (`Cli`), and such suites,
# in their order, share one while their cases fit in one group, named after them all (`Cli+Kr5sim`);
# a longer suite is cut into even runs of consecutive cases (`Cli.1of3`, `Cli.2of3`, ...). Two
# properties of the target, set before or after the call, adjust this: KR5_GROUP_SIZE takes the
# place of GROUP_SIZE for a program of long cases (a group should stay under half a minute in the
# sanitizer build, where a start costs a few tenths of a second, more than most cases); the cases
# listed in KR5_ALONE (`Suite.Case`) run in a process of their own, named after the case, for a
# case that needs what an earlier case leaves for the rest of the process (a thread started, a
# bridge attached) not to have happened yet, or that is long enough to be a group by itself.
# ONE_PER_CASE gives every case a process and name of its own, for programs whose cases are long. A
# DISABLED_ case is a disabled test of its own, as gtest_discover_tests registers it. Every test
# gets the PROPERTIES; it is skipped when all its cases skipped and none failed.
#
# `ctest -N -V -R Cli` shows a group's command line; one case alone runs as the program with
# --gtest_filter=Suite.Case (add --gtest_also_run_disabled_tests for a DISABLED_ one).

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KR5_DISCOVER_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(kr5_gtest_groups target)
    set(size 32)
    set(one_per_case 0)
    set(wd ${CMAKE_CURRENT_BINARY_DIR})
    set(timeout 5)
    set(props "")
    # Read ARGV one by one: a property's value may be empty or hold semicolons.
    set(i 1)
    while(i LESS ARGC)
      set(arg "${ARGV${i}}")
      math(EXPR i "${i} + 1")
      if(arg STREQUAL "ONE_PER_CASE")
        set(one_per_case 1)
      elseif(arg MATCHES "^(GROUP_SIZE|WORKING_DIRECTORY|DISCOVERY_TIMEOUT)$")
        set(value "${ARGV${i}}")
        math(EXPR i "${i} + 1")
        if(arg STREQUAL "GROUP_SIZE")
          set(size ${value})
        elseif(arg STREQUAL "WORKING_DIRECTORY")
          set(wd ${value})
        else()
          set(timeout ${value})
        endif()
      elseif(arg STREQUAL "PROPERTIES")
        while(i LESS ARGC)
          set(name "${ARGV${i}}")
          math(EXPR i "${i} + 1")
          set(value "${ARGV${i}}")
          math(EXPR i "${i} + 1")
          if(NOT value STREQUAL "")
            string(APPEND props " ${name} [==[${value}]==]")
          endif()
        endwhile()
      else()
        message(FATAL_ERROR "kr5_gtest_groups(${target}): unknown argument \"${arg}\"")
      endif()
    endwhile()

    set(own_size $<TARGET_PROPERTY:${target},KR5_GROUP_SIZE>)
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups)
    file(WRITE ${base}_props.txt "${props}")
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS ${base}_tests.cmake
      COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D WORKING_DIR=${wd}
              -D GROUP_SIZE=$<IF:$<BOOL:${own_size}>,${own_size},${size}> -D ONE_PER_CASE=${one_per_case}
              -D DISCOVERY_TIMEOUT=${timeout} -D ALONE=$<JOIN:$<TARGET_PROPERTY:${target},KR5_ALONE>,:>
              -D PROPS_FILE=${base}_props.txt -D CTEST_FILE=${base}_tests.cmake
              -P ${KR5_DISCOVER_GROUPS_SCRIPT}
      VERBATIM)
    file(WRITE ${base}_include.cmake
      "if(EXISTS \"${base}_tests.cmake\")\n"
      "  include(\"${base}_tests.cmake\")\n"
      "else()\n"
      "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.25)   # the policies of the build itself

# Script mode: TEST_EXECUTABLE, WORKING_DIR, GROUP_SIZE, ONE_PER_CASE, ALONE (names joined by
# ":"), DISCOVERY_TIMEOUT, PROPS_FILE and CTEST_FILE come from the build.
# The listing is no test: the sanitizer build's leak check at its exit would only cost time.
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}" TIMEOUT ${DISCOVERY_TIMEOUT}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()
file(READ "${PROPS_FILE}" props)
string(REPLACE ":" ";" alone "${ALONE}")

# Skipped only when no case passed and the list of skipped cases is not followed by gtest's
# list of failed ones: CTest's skip expression wins over a failing exit status.
set(skip_re "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n")
string(APPEND skip_re "(\\[  SKIPPED \\] [^\n]*\n)*([^[]|$)")
string(REPLACE "\\" "\\\\" skip_arg "${skip_re}")
string(REPLACE "\n" "\\n" skip_arg "${skip_arg}")
string(REPLACE "\"" "\\\"" skip_arg "${skip_arg}")

set(script "")
function(add_one name disabled)
  list(JOIN ARGN ":" filter)
  set(args "--gtest_filter=${filter}")
  if(disabled)
    string(APPEND args " --gtest_also_run_disabled_tests")
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] ${args})\n"
                       "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
                       " SKIP_REGULAR_EXPRESSION \"${skip_arg}\"${props})\n")
  if(disabled)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# Short suites waiting to share a process, named together ("SuiteA+SuiteB").
set(pack_names "")
set(pack_cases "")
function(flush_pack)
  if(pack_names)
    list(JOIN pack_names "+" name)
    add_one("${name}" 0 ${pack_cases})
  endif()
  set(pack_names "" PARENT_SCOPE)
  set(pack_cases "" PARENT_SCOPE)
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The suite's cases (full names, DISABLED_ ones apart) into tests.
function(flush_suite)
  list(LENGTH cases n)
  if(n EQUAL 0)
    return()
  endif()
  if(ONE_PER_CASE)
    foreach(c IN LISTS cases)
      add_one("${c}" 0 "${c}")
    endforeach()
  else()
    math(EXPR groups "(${n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
    if(groups EQUAL 1)
      # Short suites share a process while their cases fit in one group.
      list(LENGTH pack_cases packed)
      math(EXPR total "${packed} + ${n}")
      if(total GREATER GROUP_SIZE)
        flush_pack()
      endif()
      list(APPEND pack_names "${suite}")
      list(APPEND pack_cases ${cases})
      set(pack_names "${pack_names}" PARENT_SCOPE)
      set(pack_cases "${pack_cases}" PARENT_SCOPE)
    else()
      # Even runs: the first n % groups runs take one case more.
      math(EXPR small "${n} / ${groups}")
      math(EXPR big_runs "${n} % ${groups}")
      set(first 0)
      foreach(k RANGE 1 ${groups})
        set(len ${small})
        if(k LESS_EQUAL big_runs)
          math(EXPR len "${small} + 1")
        endif()
        list(SUBLIST cases ${first} ${len} run)
        add_one("${suite}.${k}of${groups}" 0 ${run})
        math(EXPR first "${first} + ${len}")
      endforeach()
    endif()
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# gtest's names hold letters, digits, _ and /; the comments after them (a parameter's value) are
# dropped, and the characters a list gives meaning to spoilt, before the lines become a list.
string(REGEX REPLACE "  *#[^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[][;\\\\]" "?" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(cases "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    flush_suite()
    set(suite ${CMAKE_MATCH_1})
    set(cases "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND NOT suite STREQUAL "")
    set(case ${CMAKE_MATCH_1})
    set(full "${suite}.${case}")
    # gtest's rule: the suite's or the case's name starts with DISABLED_, or has /DISABLED_.
    if(suite MATCHES "(^|/)DISABLED_" OR case MATCHES "(^|/)DISABLED_")
      string(REGEX REPLACE "(^|[/.])DISABLED_" "\\1" name "${full}")
      add_one("${name}" 1 "${full}")
    elseif(full IN_LIST alone)
      add_one("${full}" 0 "${full}")
      list(REMOVE_ITEM alone "${full}")
    else()
      list(APPEND cases "${full}")
    endif()
  endif()
endforeach()
flush_suite()
flush_pack()
if(alone)
  message(FATAL_ERROR "KR5_ALONE of ${TEST_EXECUTABLE} names cases it does not have: ${alone}")
endif()

file(WRITE "${CTEST_FILE}" "${script}")
