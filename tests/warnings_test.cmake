# SPDX-License-Identifier: MIT
# A warning of the project's own code stops its build where CI builds it
# (ADD_WERROR=ON, which .ci/run sets for make) and only warns in a tree
# configured with nothing asked, as a user's, ./run's or a newer
# compiler's: the compiler says which warning either way. make passes the
# setting, from its environment, to every tree it configures.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P warnings_test.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")
foreach(werror default ON)
  set(tree "${WORK}/${werror}")
  file(REMOVE_RECURSE "${tree}")
  set(asked "")
  if(werror STREQUAL "ON")
    set(asked -DADD_WERROR=ON)
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" -G Ninja ${asked}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${SOURCE_DIR} in ${tree}: ${err}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${tree}" --target warning_probe
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(werror STREQUAL "ON" AND (status EQUAL 0 OR NOT out MATCHES "error: [^\n]*\\[-Werror=conversion\\]"))
    string(APPEND failures "a narrowing, built with ADD_WERROR=ON, did not stop the build: status ${status}\n${out}\n")
  elseif(werror STREQUAL "default" AND (NOT status EQUAL 0 OR NOT out MATCHES "warning: [^\n]*\\[-Wconversion\\]"))
    string(APPEND failures "a narrowing, built by default, stopped the build or went unsaid: status ${status}\n${out}\n")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()

# Every tree make configures, as make would configure it with the setting
# in its environment and without.
set(targets test sanitize coverage fuzz bench)
foreach(setting ON OFF)
  if(setting STREQUAL "ON")
    set(env ADD_WERROR=ON)
  else()
    set(env -u ADD_WERROR)
  endif()
  execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL ${env}
                          make --no-print-directory -n -C "${SOURCE_DIR}" ${targets}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make -n ${targets}: status ${status}\n${err}")
  endif()
  string(REGEX MATCHALL "(^|\n)cmake (--preset|-S) [^\n]*" configures "${out}")
  list(LENGTH configures count)
  list(LENGTH targets want)
  if(count LESS want)
    string(APPEND failures "make -n ${targets} configures ${count} trees, not ${want}:\n${out}\n")
  endif()
  foreach(configure IN LISTS configures)
    if(NOT configure MATCHES " -DADD_WERROR=${setting}( |$)")
      string(APPEND failures "ADD_WERROR ${env}: make configures without -DADD_WERROR=${setting}:${configure}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
