# SPDX-License-Identifier: MIT
# The README's install lines and debian/control's Build-Depends name what
# scripts/needs lists, and no other packages:
#   Getting started: the packages of build and test;
#   Packaging: those of package, dist and test-optional;
#   Build-Depends: those of build, test and test-optional, less g++ and make,
#   which Debian's builds have from build-essential;
#   the autopkgtest packaged-binary: those of build and test, less make.
# Called by CTest as: cmake -DSOURCE_DIR=... -P needs_test.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SOURCE_DIR}/scripts/needs" needs REGEX "^[a-z]")
function(packages_of out)
  set(found "")
  foreach(line IN LISTS needs)
    string(REGEX MATCH "^([^ ]+) [^ ]+ ([^ ]+)" row "${line}")
    set(wanted ${ARGN})
    if(CMAKE_MATCH_1 IN_LIST wanted)
      list(APPEND found "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(expect_same what got want)
  list(REMOVE_DUPLICATES got)
  list(SORT got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what} names\n  ${got}\nwhere scripts/needs asks for\n  ${want}")
  endif()
endfunction()

# The README's lines for root ("apt-get update && apt-get install ..."), in order.
file(STRINGS "${SOURCE_DIR}/README.md" lines REGEX "^apt-get update && apt-get install ")
list(LENGTH lines count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "README.md has ${count} install lines for root, not 2: ${lines}")
endif()
foreach(index 0 1)
  list(GET lines ${index} line)
  string(REPLACE "apt-get update && apt-get install " "" line "${line}")
  separate_arguments(named_${index} UNIX_COMMAND "${line}")
endforeach()
packages_of(getting_started build test)
expect_same("README.md's first install line" "${named_0}" "${getting_started}")
packages_of(packaging package dist test-optional)
expect_same("README.md's Packaging line" "${named_1}" "${packaging}")

# Build-Depends, by name: versions, profiles and line breaks left out.
file(READ "${SOURCE_DIR}/debian/control" control)
string(REGEX MATCH "Build-Depends:([^\n]*(\n [^\n]*)*)" field "${control}")
string(REGEX REPLACE "\\([^)]*\\)|<[^>]*>|\n| " "" field "${CMAKE_MATCH_1}")
string(REPLACE "," ";" depends "${field}")
list(REMOVE_ITEM depends debhelper-compat "")
packages_of(built build test test-optional)
list(REMOVE_ITEM built g++ make)
expect_same("debian/control's Build-Depends" "${depends}" "${built}")

# The autopkgtest that builds the ELF test on a bare testbed depends on what
# that build needs, less make, which it does not run.
file(READ "${SOURCE_DIR}/debian/tests/control" tests_control)
string(REGEX MATCH "Tests: packaged-binary\nDepends: ([^\n]*)" stanza "${tests_control}")
string(REPLACE " " "" depends "${CMAKE_MATCH_1}")
string(REPLACE "," ";" depends "${depends}")
list(REMOVE_ITEM depends "@" "")
packages_of(elf_build build test)
list(REMOVE_ITEM elf_build make)
expect_same("debian/tests/control's packaged-binary Depends" "${depends}" "${elf_build}")

# Every group the Makefile's targets ask scripts/require for has its rows:
# a group without any would let its target start without what it needs.
file(STRINGS "${SOURCE_DIR}/Makefile" asks REGEX "^\t\\$\\(REQUIRE\\) ")
set(groups "")
foreach(line IN LISTS asks)
  string(REGEX REPLACE "^\t\\$\\(REQUIRE\\) " "" line "${line}")
  # The cross build's groups are named by make variables: left out, the
  # innermost first.
  while(line MATCHES "\\$\\([^()]*\\)")
    string(REGEX REPLACE "\\$\\([^()]*\\)" "" line "${line}")
  endwhile()
  separate_arguments(words UNIX_COMMAND "${line}")
  list(APPEND groups ${words})
endforeach()
list(REMOVE_DUPLICATES groups)
if(NOT groups)
  message(SEND_ERROR "no target of the Makefile asks scripts/require for anything")
endif()
foreach(group IN LISTS groups)
  packages_of(rows ${group})
  if(NOT rows)
    message(SEND_ERROR "the Makefile asks for '${group}', of which scripts/needs has no row")
  endif()
endforeach()
