# SPDX-License-Identifier: MIT
# A tree configured as a user or make configures it, with nothing asked:
# the project's own code, given a warning, does not build, and the
# compiler says that the warning is why.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P warnings_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}" -G Ninja
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} in ${WORK}: ${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}" --target warning_probe
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "error: [^\n]*\\[-Werror=conversion\\]")
  message(FATAL_ERROR "a narrowing in the project's code, built by default: status ${status}\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
