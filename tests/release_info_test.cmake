# SPDX-License-Identifier: MIT
# scripts/release-info reads the top entry of debian/changelog as dpkg does:
# the version and the time that dpkg-parsechangelog gives, which
# dpkg-buildpackage takes for the packages' SOURCE_DATE_EPOCH.
# Called by CTest as: cmake -DSOURCE_DIR=... -P release_info_test.cmake
cmake_minimum_required(VERSION 3.25)
find_program(parse dpkg-parsechangelog)
if(NOT parse)
  message("SKIPPED: no dpkg-parsechangelog to hold it to (package dpkg-dev)")
  return()
endif()
foreach(pair "version;Version" "date;Timestamp")
  list(GET pair 0 asked)
  list(GET pair 1 field)
  execute_process(COMMAND "${SOURCE_DIR}/scripts/release-info" ${asked} OUTPUT_VARIABLE ours
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${parse}" -l "${SOURCE_DIR}/debian/changelog" -S ${field}
                  OUTPUT_VARIABLE dpkgs RESULT_VARIABLE dpkg_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT dpkg_status EQUAL 0 OR NOT ours STREQUAL dpkgs)
    message(FATAL_ERROR "scripts/release-info ${asked} says [${ours}] (${status}), "
                        "dpkg-parsechangelog's ${field} [${dpkgs}] (${dpkg_status})")
  endif()
endforeach()
