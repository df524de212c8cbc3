# SPDX-License-Identifier: MIT
# One target run where this machine lacks one package it needs: it must stop
# before doing anything, name the package, give the one line to type, which
# installs it, and fail. The package is taken out of a copy of dpkg's
# database (DPKG_ADMINDIR); PACKAGE "-" takes dpkg-dev's programs off PATH.
# With LANGUAGE (a code such as de), the user's messages are in that
# language, as far as a translation of dpkg-dev's is installed (skipped where
# none is); otherwise in the tests' own.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -DDOOR="run|make TARGET [ARCH=X]"
#         -DPACKAGE=NAME|- -DLINE=... [-DLANGUAGE=CODE] -P front_door_test.cmake
cmake_minimum_required(VERSION 3.25)
if(PACKAGE STREQUAL "git" AND NOT EXISTS "${SOURCE_DIR}/.git")
  message("SKIPPED: ${SOURCE_DIR} is no git checkout, so make dist needs no git here")
  return()
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/admin/updates" "${WORK}/bin")

# The user's locale: LANGUAGE's own where it is installed, else C.UTF-8 with
# LANGUAGE naming the messages' language, as gettext reads it.
set(locale "")
if(LANGUAGE)
  set(locale -u LC_ALL LANG=C.UTF-8 LANGUAGE=${LANGUAGE})
  execute_process(COMMAND locale -a OUTPUT_VARIABLE installed)
  if(installed MATCHES "(^|\n)(${LANGUAGE}_[A-Z][A-Z]\.utf8)\n")
    set(locale -u LC_ALL LANG=${CMAKE_MATCH_2} LANGUAGE=${LANGUAGE})
  endif()
  # A build dependency that no machine has, said as the user would see it.
  file(WRITE "${WORK}/control" "Source: probe\nBuild-Depends: add-no-such-package\n\n"
                               "Package: probe\nArchitecture: any\n")
  foreach(in C translated)
    if(in STREQUAL "C")
      set(env LC_ALL=C)
    else()
      set(env ${locale})
    endif()
    execute_process(COMMAND env ${env} DPKG_COLORS=never dpkg-checkbuilddeps "${WORK}/control"
                    OUTPUT_VARIABLE said_${in} ERROR_VARIABLE said_${in})
  endforeach()
  if(said_C STREQUAL said_translated)
    list(FILTER locale INCLUDE REGEX "=")
    string(JOIN " " user ${locale})
    message("SKIPPED: no translation of dpkg-dev's messages into ${LANGUAGE} in effect for "
            "${user} (a ${LANGUAGE} locale from the package locales would bring one): ${said_C}")
    return()
  endif()
endif()

# The database as it is, less the package's own entry.
file(READ /var/lib/dpkg/status status)
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" package "${PACKAGE}")
if(NOT PACKAGE STREQUAL "-")
  string(REGEX REPLACE "(^|\n)Package: ${package}\n([^\n]+\n)*" "\\1" status "${status}")
endif()
file(WRITE "${WORK}/admin/status" "${status}")
if(EXISTS /var/lib/dpkg/arch)
  file(COPY /var/lib/dpkg/arch DESTINATION "${WORK}/admin")
endif()

# A PATH of links to every program on the real one, less dpkg-dev's for "-".
execute_process(
  COMMAND env "FARM=${WORK}/bin" "LEAVE_OUT=${PACKAGE}" /bin/sh -c [[
    IFS=:
    for dir in $PATH; do
      set --
      for program in "$dir"/*; do
        name=${program##*/}
        case $LEAVE_OUT-$name in --dpkg-checkbuilddeps | --dpkg-parsechangelog | --dpkg-source) continue ;; esac
        case $name in id | cmake | ctest | ninja) continue ;; esac
        if [ -f "$program" ] && [ -x "$program" ] && [ ! -e "$FARM/$name" ]; then
          set -- "$@" "$program"
        fi
      done
      if [ $# -gt 0 ]; then ln -s "$@" "$FARM/" || exit 1; fi
    done]]
  RESULT_VARIABLE farmed)
if(NOT farmed EQUAL 0)
  message(FATAL_ERROR "could not make the PATH")
endif()
# A door that let the target through would reach these, and go no further.
foreach(tool cmake ctest ninja)
  file(WRITE "${WORK}/bin/${tool}" "#!/bin/sh\necho 'reached ${tool}' >&2\nexit 99\n")
  file(CHMOD "${WORK}/bin/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
# As root, the line to type has no sudo; as anyone else, sudo on each
# command. scripts/require asks id, which here answers as told.
file(WRITE "${WORK}/bin/id" "#!/bin/sh\necho \"$FAKE_UID\"\n")
file(CHMOD "${WORK}/bin/id" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

separate_arguments(command UNIX_COMMAND "${DOOR}")
list(POP_FRONT command first)
if(first STREQUAL "run")
  set(command "${SOURCE_DIR}/run")
else()
  list(PREPEND command make --no-print-directory -C "${SOURCE_DIR}")
endif()
if(PACKAGE STREQUAL "-")
  set(named "build-essential")
else()
  set(named "${package}")
endif()
foreach(uid 0 1000)
  execute_process(COMMAND env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH ${locale} "PATH=${WORK}/bin"
                          "DPKG_ADMINDIR=${WORK}/admin" FAKE_UID=${uid} ${command}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(uid EQUAL 0)
    set(sudo "")
  else()
    set(sudo "sudo ")
  endif()
  string(REPLACE "apt-get" "${sudo}apt-get" want "${LINE}")
  string(FIND "${err}" "\n  ${sudo}apt-get update && " at_line)
  string(FIND "${err}" "${want}" at_want)
  if(status EQUAL 0 OR NOT out STREQUAL ""
     OR NOT err MATCHES "^Missing: ([^\n]+, )?${named}[,. ]" OR at_line EQUAL -1 OR at_want EQUAL -1)
    message(FATAL_ERROR "${DOOR} without ${PACKAGE}, as uid ${uid}: status ${status}\n"
                        "stdout [${out}]\nstderr [${err}]")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
