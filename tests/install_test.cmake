# SPDX-License-Identifier: MIT
# make install, as a user runs it, into a fresh DESTDIR under a prefix of
# its own, and the installed add run once: the executable, stripped of the
# symbols the build's own keeps, and the manual page are wherever the
# build's install rules put them under DESTDIR/PREFIX, as its manifest
# lists them. It runs apart from any make that runs the tests.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... [-DEMULATOR=...] -DWORK=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(prefix /opt/add-test)
execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "DESTDIR=${WORK}/dest"
                        make --no-print-directory -C "${SOURCE_DIR}" install "BUILD=${BUILD_DIR}"
                        "PREFIX=${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make install failed: ${status}\n${out}")
endif()
# The manifest names each file at its place under PREFIX, without DESTDIR.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
set(add "")
set(page "")
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^${prefix}/" OR NOT EXISTS "${WORK}/dest${file}")
    message(FATAL_ERROR "installed outside PREFIX, or not under DESTDIR: ${file}")
  elseif(file MATCHES "/bin/add$")
    set(add "${WORK}/dest${file}")
  elseif(file MATCHES "/man1/add[.]1$")
    set(page "${WORK}/dest${file}")
  endif()
endforeach()
if(NOT add OR NOT page)
  message(FATAL_ERROR "no bin/add or no man1/add.1 among what was installed: ${installed}")
endif()
file(READ "${page}" installed_page)
file(READ "${SOURCE_DIR}/doc/add.1" source_page)
if(NOT installed_page STREQUAL source_page)
  message(FATAL_ERROR "${page} is not doc/add.1")
endif()

# Stripped: the build's add has a symbol table, the installed one none.
foreach(file "${BUILD_DIR}/add" "${add}")
  execute_process(COMMAND readelf -S --wide "${file}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE sections ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -S ${file}: status ${status}: ${err}")
  endif()
  string(FIND "${sections}" " .symtab " symtab)
  if(file STREQUAL add AND NOT symtab EQUAL -1)
    message(FATAL_ERROR "make install left the symbol table in ${add}:\n${sections}")
  elseif(NOT file STREQUAL add AND symtab EQUAL -1)
    message(FATAL_ERROR "the build's ${file} has no symbol table to strip:\n${sections}")
  endif()
endforeach()

file(WRITE "${WORK}/input" "3\n4\n")
execute_process(COMMAND ${EMULATOR} "${add}" INPUT_FILE "${WORK}/input"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(stamp "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]")
if(NOT status EQUAL 0 OR NOT out STREQUAL "a = b = " OR NOT err MATCHES "^${stamp} a \\+ b = 7\n$")
  message(FATAL_ERROR "installed add: status ${status}, stdout [${out}], stderr [${err}]")
endif()
file(REMOVE_RECURSE "${WORK}")
