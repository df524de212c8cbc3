# SPDX-License-Identifier: MIT
# The manual page renders, its tables through tbl, without a single groff
# warning.
# Called by CTest as: cmake -DGROFF=... -DPAGE=... -P manual_test.cmake
if(NOT GROFF)
  message("SKIPPED: no groff to render the page with (package groff-base)")
  return()
endif()
execute_process(COMMAND "${GROFF}" -t -man -ww -z "${PAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT "${out}${warnings}" STREQUAL "")
  message(FATAL_ERROR "groff: status ${status}\n${out}${warnings}")
endif()
