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
find_program(ROMLIFT_ENV_PROGRAM env REQUIRED)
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

# romlift_gtest(name SOURCES ... LIBS ... [LABELS ...] [ENV ...])
# A GoogleTest executable registered with CTest test by test.  ENV entries
# (NAME=value) reach the tests' environment, e.g. paths of built programs.
function(romlift_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE romlift_warnings ${ARG_LIBS}
                        GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code is mostly assertion macros: optimising it costs more build time
  # than it saves run time, and the code under test keeps its own flags.
  target_compile_options(${name} PRIVATE -O0 -g1)
  if(ROMLIFT_TEST_PCH)
    # GoogleTest's headers cost more to compile than most test files; each
    # test program reads them once, from a precompiled header.
    target_precompile_headers(${name} PRIVATE
      <gtest/gtest.h> <algorithm> <filesystem> <fstream> <map> <random> <string>
      <thread> <vector>)
  endif()
  # Scratch files of ::testing::TempDir() stay inside this build tree, so two
  # build trees (normal and sanitizer, or two checkouts) never share them.
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch)
  file(MAKE_DIRECTORY ${scratch})
  set(env "ROMLIFT_SOURCE_DIR=${ROMLIFT_ROOT}" "ROMLIFT_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "TEST_TMPDIR=${scratch}" ${ARG_ENV})
  # gtest_discover_tests hands property values on split at every ";", so an
  # ENVIRONMENT list would arrive as its first entry only.  The tests are
  # started through env(1) instead, which takes every entry (and starts in a
  # tenth of the time of "cmake -E env", once per test case).
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ROMLIFT_ENV_PROGRAM} ${env})
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(romlift_thread_tests ${name})
  endif()
  # Discovered tests take one label: a list would reach them split at its
  # ";", the second label read as a property name.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  # Listing the tests takes a sanitizer build on a busy machine past the
  # default five seconds, which fails the whole run before any test starts.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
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
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
            -timeout=10 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  file(MAKE_DIRECTORY ${work})
endfunction()
