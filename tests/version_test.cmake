# SPDX-License-Identifier: MIT
# The version and the date of a release stand in debian/changelog alone;
# the manual page's header must name the same, and the README none.
# Called by CTest as: cmake -DSOURCE_DIR=... -P version_test.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SOURCE_DIR}/debian/changelog" top LIMIT_COUNT 1)
file(STRINGS "${SOURCE_DIR}/debian/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "^add \\(([^)]+)\\)" found "${top}")
set(version "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^ -- .*>  " "" when "${trailer}")
execute_process(COMMAND date -u -d "${when}" +%Y-%m-%d OUTPUT_VARIABLE date
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT found OR NOT status EQUAL 0)
  message(FATAL_ERROR "no version or date in debian/changelog: [${top}] [${trailer}]")
endif()

file(STRINGS "${SOURCE_DIR}/doc/add.1" header REGEX "^[.]TH ")
set(want ".TH ADD 1 ${date} \"add ${version}\" \"User Commands\"")
if(NOT header STREQUAL want)
  message(FATAL_ERROR "doc/add.1 says\n  ${header}\nwhere debian/changelog asks for\n  ${want}")
endif()

file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "${version}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "README.md names the version ${version}; it says VERSION instead")
endif()
