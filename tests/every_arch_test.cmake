# SPDX-License-Identifier: MIT
# make every-arch runs its target for each machine of the Makefile's table
# but this one (amd64, built in build/), and for no other.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -P every_arch_test.cmake
cmake_minimum_required(VERSION 3.25)
find_program(dpkg_architecture dpkg-architecture)
if(NOT dpkg_architecture)
  message("SKIPPED: no dpkg-architecture (package dpkg-dev), which names each machine's compiler")
  return()
endif()
file(STRINGS "${SOURCE_DIR}/Makefile" rows REGEX "^ARCH_[a-z0-9]+ +=")
set(want "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^ARCH_([a-z0-9]+) .*" "\\1" arch "${row}")
  if(NOT arch STREQUAL "amd64")
    list(APPEND want "cmake --build build-${arch} --target add\n")
  endif()
endforeach()
# A dry run: each machine's make prints what it would do.
execute_process(COMMAND make -n -s -C "${SOURCE_DIR}" every-arch TARGET=add
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "cmake --build build-[^ ]+ --target add\n" built "${out}")
list(SORT built)
list(SORT want)
string(JOIN "" built ${built})
string(JOIN "" want ${want})
if(NOT status EQUAL 0 OR NOT built STREQUAL want OR want STREQUAL "")
  message(FATAL_ERROR "make every-arch TARGET=add would build\n${built}where the table asks for\n${want}${err}")
endif()
