# SPDX-License-Identifier: MIT
# The manual page renders without a single groff warning, through the
# preprocessors its first line asks man(1) for ('\" t: tbl), for print and
# for a terminal (where a table too wide for the line is a warning).
# Called by CTest as: cmake -DGROFF=... -DPAGE=... -P manual_test.cmake
if(NOT GROFF)
  message("SKIPPED: no groff to render the page with (package groff-base)")
  return()
endif()
file(STRINGS "${PAGE}" first LIMIT_COUNT 1)
file(STRINGS "${PAGE}" tables REGEX "^[.]TS")
set(preprocessors "")
if(first MATCHES "^'\\\\\" ([a-z]+)$")
  string(LENGTH "${CMAKE_MATCH_1}" count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE ${last})
    string(SUBSTRING "${CMAKE_MATCH_1}" ${at} 1 letter)
    if(NOT letter STREQUAL "t")
      message(FATAL_ERROR "${PAGE} asks for preprocessor '${letter}', which this test does not run")
    endif()
    list(APPEND preprocessors -t)
  endforeach()
endif()
if(tables AND NOT preprocessors)
  message(FATAL_ERROR "${PAGE} has tables, and its first line is not '\\\" t: man would not run tbl")
endif()
foreach(device ps utf8)
  execute_process(COMMAND "${GROFF}" ${preprocessors} -man -ww -z -T${device} "${PAGE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT "${out}${warnings}" STREQUAL "")
    message(FATAL_ERROR "groff -T${device}: status ${status}\n${out}${warnings}")
  endif()
endforeach()
