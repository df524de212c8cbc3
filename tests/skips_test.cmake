# SPDX-License-Identifier: MIT
# scripts/skips over a real CTest run, started as make test starts it on a
# terminal (MAKE_TERMOUT set, so that CMake colours what it says) and side
# by side: a project of four tests, one skipped by GoogleTest's words and
# one by a script's, names both with their reasons, in the order of their
# names, not the order they ended in (the script's is made to end last), and
# neither the one that passed nor the one that failed.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P skips_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
file(WRITE "${WORK}/src/skip.cmake" "message(\"SKIPPED: no thing here\")\n")
file(WRITE "${WORK}/src/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME by_a_script COMMAND \"${CMAKE_COMMAND}\" -P \"${WORK}/src/skip.cmake\")
set_tests_properties(by_a_script PROPERTIES SKIP_REGULAR_EXPRESSION \"SKIPPED:\" DEPENDS by_googletest)
add_test(NAME by_googletest COMMAND \"${CMAKE_COMMAND}\" -E echo
         \"x.cpp:1: Skipped\\nqemu passes no seccomp call\\n[  SKIPPED ] A.B (0 ms)\")
set_tests_properties(by_googletest PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")
add_test(NAME passes COMMAND \"${CMAKE_COMMAND}\" -E true)
add_test(NAME fails COMMAND \"${CMAKE_COMMAND}\" -E false)
")
find_program(ctest ctest REQUIRED)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the project of four tests: ${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env MAKE_TERMOUT=/dev/pts/0
                        "${ctest}" --test-dir "${WORK}/build" --parallel 4
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "1 tests failed out of 4" OR NOT out MATCHES "2 tests skipped|Skipped")
  message(FATAL_ERROR "its ctest run: status ${status}\n${out}")
endif()
execute_process(COMMAND "${SOURCE_DIR}/scripts/skips" "${WORK}/build" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0
   OR NOT out STREQUAL "skipped: by_a_script: no thing here\nskipped: by_googletest: qemu passes no seccomp call\n")
  message(FATAL_ERROR "scripts/skips: status ${status}\n[${out}${err}]")
endif()
file(REMOVE_RECURSE "${WORK}")
