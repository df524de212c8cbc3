# SPDX-License-Identifier: MIT
# make every-arch runs its target for each machine of the Makefile's table
# but this one (amd64, built in build/) that the Debian release it runs on
# builds (the table's last column: the first release that does), and for no
# other; a machine of a later release stops at once, naming the release.
# Each release of the table is played by DEBIAN_RELEASE on make's command
# line; the one this machine runs, as /etc/os-release numbers it, is the
# Makefile's own choice.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -P every_arch_test.cmake
cmake_minimum_required(VERSION 3.25)
find_program(dpkg_architecture dpkg-architecture)
if(NOT dpkg_architecture)
  message("SKIPPED: no dpkg-architecture (package dpkg-dev), which names each machine's compiler")
  return()
endif()
file(STRINGS "${SOURCE_DIR}/Makefile" rows REGEX "^ARCH_[a-z0-9]+ +=")
set(arches "")
set(releases "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^ARCH_([a-z0-9]+) .* ([0-9]+)$" "\\1;\\2" fields "${row}")
  list(GET fields 0 arch)
  list(GET fields 1 first)
  list(APPEND arches ${arch})
  set(first_${arch} ${first})
  list(APPEND releases ${first})
endforeach()
list(REMOVE_DUPLICATES releases)
list(LENGTH releases count)
if(count LESS 2)
  message(FATAL_ERROR "the table's machines all build from one release (${releases}): nothing tells releases apart")
endif()

# The release this machine runs: testing and unstable (no VERSION_ID) come
# after every release the table names.
set(running "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release version_id REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" running "${version_id}")
endif()
if(running STREQUAL "")
  set(running 9999)
endif()

set(failures "")
# RELEASE: the release played ("" for this machine's own, as RUNNING).
function(check release running)
  set(want "")
  foreach(arch IN LISTS arches)
    if(first_${arch} GREATER running)
      # Stops before doing anything, naming the release that builds it.
      execute_process(COMMAND make -n -s -C "${SOURCE_DIR}" add ARCH=${arch} ${release}
                      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(status EQUAL 0 OR NOT err MATCHES "ARCH=${arch} is built on Debian ${first_${arch}} and later")
        string(APPEND failures "make ARCH=${arch} ${release} did not stop naming Debian ${first_${arch}}:\n${out}${err}")
      endif()
    elseif(NOT arch STREQUAL "amd64")
      list(APPEND want "cmake --build build-${arch} --target add\n")
    endif()
  endforeach()
  # A dry run: each machine's make prints what it would do.
  execute_process(COMMAND make -n -s -C "${SOURCE_DIR}" every-arch TARGET=add ${release}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "cmake --build build-[^ ]+ --target add\n" built "${out}")
  list(SORT built)
  list(SORT want)
  string(JOIN "" built ${built})
  string(JOIN "" want ${want})
  if(NOT status EQUAL 0 OR NOT built STREQUAL want OR want STREQUAL "")
    string(APPEND failures "make every-arch TARGET=add ${release} would build\n${built}where the table asks for\n${want}${err}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(release IN LISTS releases)
  check(DEBIAN_RELEASE=${release} ${release})
endforeach()
check("" ${running})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
