# SPDX-License-Identifier: MIT
# With the build tools off PATH, scripts/require names their Debian packages
# and the one apt-get line to type; with them there, it says nothing.
# Called by CTest as: cmake -DSOURCE_DIR=... -DWORK=... -P require_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin")
# Only what the script itself runs besides the tools it looks for.
foreach(tool id dirname)
  find_program(found_${tool} ${tool} REQUIRED)
  file(CREATE_LINK "${found_${tool}}" "${WORK}/bin/${tool}" SYMBOLIC)
endforeach()

execute_process(COMMAND env -u CXX -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin" /bin/sh "${SOURCE_DIR}/scripts/require" build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(want "Missing: cmake, ninja, a C[+][+]20 compiler [(]g[+][+] 12 or later[)][.]\nInstall with:\n  (sudo )?apt-get update && (sudo )?apt-get install cmake ninja-build g[+][+]\n$")
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "^${want}")
  message(FATAL_ERROR "without the tools: status ${status}\nstdout [${out}]\nstderr [${err}]")
endif()

execute_process(COMMAND /bin/sh "${SOURCE_DIR}/scripts/require" build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "with the tools: status ${status}\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
