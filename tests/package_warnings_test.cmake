# SPDX-License-Identifier: MIT
# scripts/package-warnings over one-line logs of a package build: a
# packaging tool's warning stops make package, a compiler's or CMake's does
# not.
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
file(REMOVE_RECURSE "${WORK}")
