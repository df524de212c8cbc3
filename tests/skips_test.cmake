# SPDX-License-Identifier: MIT
# scripts/skips over a real CTest run: a project of two tests, one of which
# skips naming a package with a hyphen in its name; the skip is listed with
# its reason, and the install line names the package whole; and make test
# lists what its ctest run skipped.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P skips_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
file(WRITE "${WORK}/src/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME needs_a_thing
         COMMAND \"${CMAKE_COMMAND}\" -E echo \"SKIPPED: no thing here (package lib-thing-dev)\")
set_tests_properties(needs_a_thing PROPERTIES SKIP_REGULAR_EXPRESSION \"SKIPPED:\")
add_test(NAME passes COMMAND \"${CMAKE_COMMAND}\" -E true)
")
find_program(ctest ctest REQUIRED)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the project of two tests: ${err}")
endif()
execute_process(COMMAND "${ctest}" --test-dir "${WORK}/build" RESULT_VARIABLE status
                OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "1 tests? skipped|Skipped")
  message(FATAL_ERROR "its ctest run: status ${status}\n${out}")
endif()
execute_process(COMMAND "${SOURCE_DIR}/scripts/skips" "${WORK}/build" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0
   OR NOT out MATCHES "skipped: needs_a_thing: no thing here [(]package lib-thing-dev[)]\n"
   OR NOT out MATCHES "To run them: [^\n]*apt-get install lib-thing-dev\n"
   OR out MATCHES "passes")
  message(FATAL_ERROR "scripts/skips: status ${status}\n${out}${err}")
endif()

# make test lists them too, after its ctest run: here in a scratch copy of
# the sources whose cmake and ctest do nothing, and whose build tree holds
# the log above.
include("${CMAKE_CURRENT_LIST_DIR}/scratch.cmake")
copy_sources()
file(MAKE_DIRECTORY "${WORK}/bin")
foreach(tool cmake ctest)
  file(WRITE "${WORK}/bin/${tool}" "#!/bin/sh\nexit 0\n")
  file(CHMOD "${WORK}/bin/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
file(COPY "${WORK}/build/Testing" DESTINATION "${WORK}/src/build")
find_program(make make REQUIRED)
execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin:$ENV{PATH}"
                        "${make}" --no-print-directory -C "${WORK}/src" test
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "skipped: needs_a_thing: no thing here")
  message(FATAL_ERROR "make test does not list the skip: status ${status}\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
