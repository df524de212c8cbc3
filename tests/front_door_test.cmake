# SPDX-License-Identifier: MIT
# One target run with one tool it needs off PATH, or one header it needs out
# of the compiler's sight: it must stop before doing anything, name the
# Debian package, give the one apt-get line to type, and fail. (Without git,
# make dist goes on where the sources are a release.)
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -DDOOR=run|test|dist|...|test-arm64|...
#         (-DTOOL=NAME | -DHEADER=PATH) -DPACKAGE=NAME -P front_door_test.cmake
cmake_minimum_required(VERSION 3.25)
if(TOOL STREQUAL "git" AND NOT EXISTS "${SOURCE_DIR}/.git")
  message("SKIPPED: ${SOURCE_DIR} is no git checkout, so make ${DOOR} needs no git here")
  return()
endif()

# A PATH of links to every program on the real one, less the tool.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin")
# (A shell makes them: CMake's lists cannot hold a program named "[".)
execute_process(
  COMMAND env "FARM=${WORK}/bin" "LEAVE_OUT=${TOOL}" /bin/sh -c [[
    IFS=:
    for dir in $PATH; do
      set --
      for program in "$dir"/*; do
        name=${program##*/}
        if [ "$name" != "$LEAVE_OUT" ] && [ -f "$program" ] && [ -x "$program" ] &&
           [ ! -e "$FARM/$name" ]; then
          set -- "$@" "$program"
        fi
      done
      if [ $# -gt 0 ]; then ln -s "$@" "$FARM/" || exit 1; fi
    done]]
  RESULT_VARIABLE farmed)
if(NOT farmed EQUAL 0)
  message(FATAL_ERROR "could not make the PATH without ${TOOL}")
endif()

# The compiler as it is, under both its names (c++, which CMake and
# scripts/require take, and g++), except that it finds no HEADER, as where
# its package is missing.
if(HEADER)
  find_program(real_gxx g++ REQUIRED)
  file(REMOVE "${WORK}/bin/g++" "${WORK}/bin/c++")
  file(WRITE "${WORK}/bin/c++" "#!/bin/sh
case \" $* \" in
  *' -E '*' - '*)
    source=$(cat)
    case $source in
      *'<${HEADER}>'*) echo '<stdin>: fatal error: ${HEADER}: No such file or directory' >&2; exit 1 ;;
    esac
    printf '%s\\n' \"$source\" | exec '${real_gxx}' \"$@\" ;;
esac
exec '${real_gxx}' \"$@\"
")
  file(CHMOD "${WORK}/bin/c++" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(CREATE_LINK c++ "${WORK}/bin/g++" SYMBOLIC)
endif()

# The target runs in a copy of the sources, never in the tree CTest runs in.
include("${CMAKE_CURRENT_LIST_DIR}/scratch.cmake")
set(KEEP_CHECKOUT ON)
copy_sources()
set(tree "${WORK}/src")
if(DOOR STREQUAL "run")
  set(command "${tree}/run")
else()
  find_program(make make REQUIRED)
  # A door named TARGET-arm64 is the target for 64-bit ARM.
  if(DOOR MATCHES "^(.*)-arm64$")
    set(command "${make}" --no-print-directory -C "${tree}" "${CMAKE_MATCH_1}" ARCH=arm64)
  else()
    set(command "${make}" --no-print-directory -C "${tree}" "${DOOR}")
  endif()
endif()
# As root, the line to type has no sudo; as anyone else, sudo on both
# commands. scripts/require asks id, which here answers as told.
# (The farm's id is a link to the real one: remove it, never write through it.)
file(REMOVE "${WORK}/bin/id")
file(WRITE "${WORK}/bin/id" "#!/bin/sh\necho \"$FAKE_UID\"\n")
file(CHMOD "${WORK}/bin/id" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" package "${PACKAGE}")
foreach(uid 0 1000)
  execute_process(COMMAND env -u CXX -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin" FAKE_UID=${uid} ${command}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(uid EQUAL 0)
    set(sudo "")
  else()
    set(sudo "sudo ")
  endif()
  set(install_line "\n  ${sudo}apt-get update && ${sudo}apt-get install( [^ \n]+)* ${package}( [^ \n]+)*\n")
  if(status EQUAL 0 OR NOT out STREQUAL ""
     OR NOT err MATCHES "^Missing: [^\n]+[.]\nInstall with:${install_line}")
    message(FATAL_ERROR "${DOOR} without ${TOOL}${HEADER}, as uid ${uid}: status ${status}\n"
                        "stdout [${out}]\nstderr [${err}]")
  endif()
endforeach()

# In a release, which git did not make, make dist packs the tree as it is
# and needs no git.
if(TOOL STREQUAL "git" AND DOOR STREQUAL "dist")
  file(REMOVE_RECURSE "${tree}")
  set(KEEP_CHECKOUT OFF)
  copy_sources()
  execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin" FAKE_UID=0
                          ${command}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB released "${tree}/build/add-*.tar.gz")
  if(NOT status EQUAL 0 OR NOT released)
    message(FATAL_ERROR "make dist in a release without git: status ${status}\n${out}${err}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
