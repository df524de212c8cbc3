# SPDX-License-Identifier: MIT
# make dist run again and again at once, as two terminals or a make -j may start them, each
# make their release of the checkout whole: neither takes away or adds to
# the tree the other exports, and the source package they leave unpacks.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P dist_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${SOURCE_DIR}/.git")
  message("SKIPPED: a release is made of a checkout, and this is none")
  return()
endif()
foreach(tool git dpkg-source)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("SKIPPED: no ${tool} (make dist names its package)")
    return()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/out")
# The commands of one execute_process run side by side (as a pipeline:
# each writes to a log of its own instead); three at once, three times,
# for the chance to meet.
foreach(round 1 2 3)
  set(commands "")
  foreach(each 1 2 3)
    list(APPEND commands COMMAND sh -c
         "exec make -s -C '${SOURCE_DIR}' dist 'BUILD=${WORK}/out' >'${WORK}/${each}.log' 2>&1")
  endforeach()
  execute_process(${commands} RESULTS_VARIABLE statuses)
  if(NOT statuses STREQUAL "0;0;0")
    file(READ "${WORK}/1.log" said)
    message(FATAL_ERROR "three make dist at once ended ${statuses}:\n${said}")
  endif()
  file(GLOB left "${WORK}/out/dist*")
  if(left)
    message(FATAL_ERROR "left behind: ${left}")
  endif()
endforeach()
file(GLOB dsc "${WORK}/out/*.dsc")
execute_process(COMMAND dpkg-source -x ${dsc} "${WORK}/unpacked"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/unpacked/debian/changelog")
  message(FATAL_ERROR "the release does not unpack: ${err}")
endif()
