# Build helpers shared by every module.
include_guard(GLOBAL)

set(ROMLIFT_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(romlift_warnings INTERFACE)
target_compile_options(romlift_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${ROMLIFT_WERROR}>:-Werror>)
target_include_directories(romlift_warnings INTERFACE ${ROMLIFT_ROOT})

if(ROMLIFT_SANITIZE)
  add_compile_options(-fsanitize=${ROMLIFT_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ROMLIFT_SANITIZE})
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
# ccache caches nothing built on a precompiled header unless told to be
# sloppy about it, so builds through a compiler launcher keep plain includes.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(ROMLIFT_TEST_PCH "Compile the test programs with a precompiled GoogleTest header" ${pch_default})
# Tests labelled "threads" also run in the thread-sanitizer preset, which
# builds only them.
add_custom_target(romlift_thread_tests)

# The fuzz targets share the sanitizer build: every object carries libFuzzer's
# coverage instrumentation (unused by the tests and programs), and only the
# fuzz programs link libFuzzer itself.  One build then serves both.
add_custom_target(romlift_fuzzers)
if(ROMLIFT_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ROMLIFT_FUZZERS needs clang")
  endif()
  if(NOT ROMLIFT_SANITIZE MATCHES "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# romlift_library(name SOURCES ... LIBS ...)
# A static library with the project's warnings and the repository root on
# its include path.
function(romlift_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC romlift_warnings ${ARG_LIBS})
endfunction()

# romlift_program(name SOURCES ... LIBS ...)
# A program that ships.
function(romlift_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE romlift_warnings ${ARG_LIBS})
endfunction()

# How CTest runs the test programs: one process per GoogleTest suite (the
# default), or one per case.  A sanitizer build spends about 0.4 s starting
# and leaving each process, most of a test run when every case has its own.
option(ROMLIFT_TEST_PER_CASE "Register every GoogleTest case as its own CTest test" OFF)
# Suites whose cases are long run one process per case even so, and start
# first, so that every core stays busy to the end of a run.
set(ROMLIFT_TEST_SPLIT_SUITES
    Builds/Road14
    Builds/LibraryBuild
    Builds/BuildMatrix
    Builds/LastPictureTest
    Rlm/RedeployFaults
    RomScribe/Boards)
set(ROMLIFT_TEST_SUITE_TIMEOUT 1800 CACHE STRING
    "Most seconds one CTest test running a whole suite may take")

# One main for every test program: GoogleTest's, with a time limit per case.
add_library(romlift_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/romlift_gtest_main.cpp)
target_link_libraries(romlift_gtest_main PUBLIC GTest::gtest GTest::gmock)

# GoogleTest's headers cost more to compile than most test files.  They are
# precompiled once, by a test program of their own with the flags every test
# program has, and the test programs read that header (romlift_gtest).
set(ROMLIFT_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <filesystem> <fstream> <map> <random> <string> <thread> <vector>)
if(ROMLIFT_TEST_PCH)
  add_executable(romlift_gtest_pch ${CMAKE_CURRENT_LIST_DIR}/romlift_gtest_pch.cpp)
  target_link_libraries(romlift_gtest_pch PRIVATE romlift_warnings romlift_gtest_main GTest::gtest
                                                  GTest::gmock)
  target_compile_options(romlift_gtest_pch PRIVATE -O0 -g1)
  target_precompile_headers(romlift_gtest_pch PRIVATE ${ROMLIFT_TEST_PCH_HEADERS})
endif()

# romlift_gtest(name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest executable registered with CTest suite by suite (see
# RomliftGtestRegister.cmake).  ENV entries (NAME=value) reach the tests'
# environment, e.g. paths of built programs.  TIMEOUT is the limit of one
# case, in seconds.
function(romlift_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE romlift_warnings ${ARG_LIBS}
                        romlift_gtest_main GTest::gtest GTest::gmock)
  # Test code is mostly assertion macros: optimising it costs more build time
  # than it saves run time, and the code under test keeps its own flags.
  target_compile_options(${name} PRIVATE -O0 -g1)
  if(ROMLIFT_TEST_PCH)
    # Qt's targets compile position-independent code of another kind, which
    # the shared header does not fit: a program on Qt precompiles its own.
    if(ARG_LIBS MATCHES "Qt6::")
      target_precompile_headers(${name} PRIVATE ${ROMLIFT_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${name} REUSE_FROM romlift_gtest_pch)
    endif()
  endif()
  # Scratch files of ::testing::TempDir() stay inside this build tree, so two
  # build trees (normal and sanitizer, or two checkouts) never share them.
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch)
  file(MAKE_DIRECTORY ${scratch})
  set(env "ROMLIFT_SOURCE_DIR=${ROMLIFT_ROOT}" "ROMLIFT_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "TEST_TMPDIR=${scratch}" "ROMLIFT_TEST_CASE_TIMEOUT=${ARG_TIMEOUT}" ${ARG_ENV})
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(romlift_thread_tests ${name})
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  # The tests are listed when CTest starts (the program is run with
  # --gtest_list_tests once after each build), and written to tests_file.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(register ${ROMLIFT_ROOT}/cmake/RomliftGtestRegister.cmake)
  # Listing the tests takes a sanitizer build on a busy machine past a few
  # seconds.
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(exe [==[$<TARGET_FILE:${name}>]==])
set(tests_file [==[${tests_file}]==])
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${tests_file}\" OR \"\${exe}\" IS_NEWER_THAN \"\${tests_file}\"
     OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${tests_file}\"
     OR [==[${register}]==] IS_NEWER_THAN \"\${tests_file}\")
    set(target [==[${name}]==])
    set(per_case [==[${ROMLIFT_TEST_PER_CASE}]==])
    set(split [==[${ROMLIFT_TEST_SPLIT_SUITES}]==])
    set(labels [==[${labels}]==])
    set(env [==[${env}]==])
    set(case_timeout ${ARG_TIMEOUT})
    set(suite_cap ${ROMLIFT_TEST_SUITE_TIMEOUT})
    set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(discovery_timeout 120)
    include([==[${register}]==])
  endif()
  include(\"\${tests_file}\")
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# romlift_fuzzer(name SOURCES ... LIBS ... [CORPUS dir] [SECONDS n])
# A libFuzzer target; in fuzz builds CTest runs it for a bounded time
# (label "fuzz"), starting from the seed corpus when one is given.
function(romlift_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ROMLIFT_FUZZERS)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE romlift_warnings ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(romlift_fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds "")
  if(ARG_CORPUS)
    set(seeds ${ARG_CORPUS})
  endif()
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 TEST_TMPDIR=${scratch}
            $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
            -timeout=10 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  file(MAKE_DIRECTORY ${work})
endfunction()

# Every GoogleTest case of the build tree runs in exactly one CTest test, and
# every test carries its labels and environment.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME TestRegistration.EveryCaseRunsOnce
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_test_registration.py ${CMAKE_BINARY_DIR})
set_tests_properties(TestRegistration.EveryCaseRunsOnce PROPERTIES LABELS unit TIMEOUT 600)
