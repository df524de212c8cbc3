# SPDX-License-Identifier: MIT
# scripts/package-warnings over one-line logs of a package build: a
# packaging tool's warning stops make package, a compiler's or CMake's does
# not; and make package's own recipe stopping on one.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P package_warnings_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# Rows: 1 where the line stops the package, 0 where not; the line.
set(lines
  "1|dpkg-shlibdeps: warning: binaries to analyze should already be installed in their package's directory"
  "1|dpkg-gencontrol: warning: Depends field of package add: substitution variable \${shlibs:Depends} used, but is not defined"
  "1|dh_strip: warning: could not find debug symbols"
  "1|dh: warning: Compatibility levels before 10 are deprecated"
  "1|make[1]: warning: jobserver unavailable: using -j1.  Add '+' to parent make rule."
  "1|   dpkg-source: warning: unknown option"
  "0|tests/child.cpp:176:84: warning: enumerated and non-enumerated type in conditional expression [-Wextra]"
  "0|CMake Warning (dev) at CMakeLists.txt:3 (project):"
  "0|dpkg-buildpackage: info: source package add")
set(failures "")
foreach(row IN LISTS lines)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} stops)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${row}" ${from} -1 line)
  file(WRITE "${WORK}/package.log" "dpkg-buildpackage: info: host architecture amd64\n${line}\n")
  execute_process(COMMAND "${SOURCE_DIR}/scripts/package-warnings" "${WORK}/package.log"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(stops AND NOT (status EQUAL 1 AND out STREQUAL "${line}\n"))
    string(APPEND failures "not stopped, or not shown: [${line}]: status ${status}\n${out}${err}")
  elseif(NOT stops AND NOT (status EQUAL 0 AND out STREQUAL "" AND err STREQUAL ""))
    string(APPEND failures "stopped: [${line}]: status ${status}\n${out}${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

# make package itself, with a dpkg-buildpackage that says WARNING and
# builds nothing, and a dpkg-deb that stops the recipe where it would take
# the built package: a packaging tool's warning stops make package before
# that step, and a build without one reaches it. make package runs apart
# from any make that runs the tests, in a build directory of its own.
file(MAKE_DIRECTORY "${WORK}/bin")
file(WRITE "${WORK}/bin/dpkg-deb" "#!/bin/sh\necho 'reached dpkg-deb' >&2\nexit 99\n")
file(WRITE "${WORK}/bin/dpkg-buildpackage" "#!/bin/sh\nprintf '%s\\n' \"$WARNING\"\n")
foreach(tool dpkg-deb dpkg-buildpackage)
  file(CHMOD "${WORK}/bin/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(warning "dh_strip: warning: could not find debug symbols")
foreach(said "${warning}" "dpkg-buildpackage: info: binary-only upload (no source included)")
  file(REMOVE_RECURSE "${WORK}/build")
  execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin:$ENV{PATH}"
                          "WARNING=${said}" make --no-print-directory -C "${SOURCE_DIR}" package
                          "BUILD=${WORK}/build"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "\n${said}\n" at_said)
  string(FIND "${out}" "make package: the package build warned (above)\n" at_stop)
  string(FIND "${out}" "reached dpkg-deb" at_deb)
  if(said STREQUAL warning AND (status EQUAL 0 OR at_said EQUAL -1 OR at_stop EQUAL -1
                                OR NOT at_deb EQUAL -1))
    message(FATAL_ERROR "make package went past its build's warning: status ${status}\n${out}")
  elseif(NOT said STREQUAL warning AND (at_said EQUAL -1 OR NOT at_stop EQUAL -1 OR at_deb EQUAL -1))
    message(FATAL_ERROR "make package stopped before dpkg-deb without a warning: status ${status}\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
