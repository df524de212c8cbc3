# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, stripped, as make install does,
# and runs the installed add once: the executable and the manual page are
# wherever the build's install rules put them, as its manifest lists them.
# Called by CTest as:
#   cmake -DBUILD_DIR=... [-DEMULATOR=...] -DPREFIX=... -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
set(add "")
set(page "")
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^${PREFIX}/" OR NOT EXISTS "${file}")
    message(FATAL_ERROR "installed outside the prefix, or not at all: ${file}")
  elseif(file MATCHES "/add$")
    set(add "${file}")
  elseif(file MATCHES "/add[.]1$")
    set(page "${file}")
  endif()
endforeach()
if(NOT add OR NOT page)
  message(FATAL_ERROR "no add or no add.1 among what was installed: ${installed}")
endif()

file(WRITE "${PREFIX}/input" "3\n4\n")
execute_process(COMMAND ${EMULATOR} "${add}" INPUT_FILE "${PREFIX}/input"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(stamp "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]")
if(NOT status EQUAL 0 OR NOT out STREQUAL "a = b = " OR NOT err MATCHES "^${stamp} a \\+ b = 7\n$")
  message(FATAL_ERROR "installed add: status ${status}, stdout [${out}], stderr [${err}]")
endif()
file(REMOVE_RECURSE "${PREFIX}")
