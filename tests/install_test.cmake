# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, stripped, as make install does,
# and runs the installed add once.
# Called by CTest as:
#   cmake -DBUILD_DIR=... [-DEMULATOR=...] -DPREFIX=... -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed bin/add share/man/man1/add.1)
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

file(WRITE "${PREFIX}/input" "3\n4\n")
execute_process(COMMAND ${EMULATOR} "${PREFIX}/bin/add" INPUT_FILE "${PREFIX}/input"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(stamp "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]")
if(NOT status EQUAL 0 OR NOT out STREQUAL "a = b = " OR NOT err MATCHES "^${stamp} a \\+ b = 7\n$")
  message(FATAL_ERROR "installed add: status ${status}, stdout [${out}], stderr [${err}]")
endif()
file(REMOVE_RECURSE "${PREFIX}")
