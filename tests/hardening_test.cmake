# SPDX-License-Identifier: MIT
# The hardening policy, held here on its own: every flag that add's own
# sources must be compiled with and that add must be linked with (and the
# two that keep unreached code out of it). Checked
# against the commands the build really runs, so that a flag dropped from
# CMakeLists.txt is seen even where the toolchain would imply it anyway.
# Called by CTest as:
#   cmake -DBUILD_DIR=... -DCOMPILER_ID=GNU|Clang -DPROCESSOR=x86_64|aarch64|s390x|...
#         -P hardening_test.cmake
cmake_minimum_required(VERSION 3.25)
set(compile_flags
  -D_FORTIFY_SOURCE=3 -D_GLIBCXX_ASSERTIONS
  -fstack-protector-strong -fstack-clash-protection
  -fno-delete-null-pointer-checks -fno-strict-overflow -fno-strict-aliasing
  -Wall -Wformat=2 -Wconversion -Wimplicit-fallthrough -Werror=format-security
  # Not hardening, but held here too: each function and object in a section
  # of its own, for the linker to drop what main never reaches.
  -ffunction-sections -fdata-sections)
if(COMPILER_ID STREQUAL "GNU")
  # clang 14 takes zero-initialisation only behind a flag that says it will
  # go away; GCC knows these three.
  list(APPEND compile_flags -ftrivial-auto-var-init=zero -Wtrampolines -Wbidi-chars=any)
endif()
set(link_flags -Wl,--gc-sections)
set(linker_options relro now noexecstack separate-code)  # each as -z OPTION
# Each processor's share, as its toolchain offers it (CMakeLists.txt says
# why the others lack it): its own control-flow protection, a static PIE,
# packed relative relocations.
if(PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i[3-6]86)$")
  list(APPEND compile_flags -fcf-protection=full -fPIE)
  list(APPEND link_flags -static-pie)
  list(APPEND linker_options pack-relative-relocs)
elseif(PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND compile_flags -mbranch-protection=standard -fPIE)
  list(APPEND link_flags -static-pie)
elseif(PROCESSOR MATCHES "^loongarch64$")
  list(APPEND compile_flags -fPIE)
  list(APPEND link_flags -static-pie)
  list(APPEND linker_options pack-relative-relocs)
else()
  list(APPEND link_flags -static)
endif()

set(failures "")

# add's own objects: main.cpp and the sources of the foo, console and
# confine libraries.
file(READ "${BUILD_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  if(NOT command MATCHES " -o CMakeFiles/(add|foo|console|confine)\\.dir/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(JSON source GET "${commands}" ${i} file)
  separate_arguments(words UNIX_COMMAND "${command}")
  foreach(flag IN LISTS compile_flags)
    if(NOT flag IN_LIST words)
      string(APPEND failures "${source}: compiled without ${flag}\n")
    endif()
  endforeach()
  # _FORTIFY_SOURCE needs the optimiser, and its last word must be level 3.
  set(optimised FALSE)
  set(fortify "")
  foreach(word IN LISTS words)
    if(word MATCHES "^-O([1-3s]|fast)?$" AND NOT word STREQUAL "-O0")
      set(optimised TRUE)
    elseif(word STREQUAL "-O0")
      set(optimised FALSE)
    elseif(word MATCHES "^-[DU]_FORTIFY_SOURCE")
      set(fortify "${word}")
    endif()
  endforeach()
  if(NOT optimised)
    string(APPEND failures "${source}: compiled without optimisation, so unfortified\n")
  endif()
  if(NOT fortify STREQUAL "-D_FORTIFY_SOURCE=3")
    string(APPEND failures "${source}: _FORTIFY_SOURCE ends as ${fortify}\n")
  endif()
endforeach()
if(checked LESS 4)
  string(APPEND failures "only ${checked} of add's sources in compile_commands.json\n")
endif()

# add's link line, from the build statement that makes it.
file(STRINGS "${BUILD_DIR}/build.ninja" ninja)
set(in_add FALSE)
set(link_words "")
foreach(line IN LISTS ninja)
  if(line MATCHES "^build add:")
    set(in_add TRUE)
  elseif(in_add AND line MATCHES "^  (LINK_)?FLAGS = (.*)$")
    separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_2}")
    list(APPEND link_words ${words})
  elseif(in_add AND NOT line MATCHES "^  ")
    break()
  endif()
endforeach()
if(NOT link_words)
  string(APPEND failures "no link statement for add in build.ninja\n")
endif()
foreach(flag IN LISTS link_flags)
  if(NOT flag IN_LIST link_words)
    string(APPEND failures "add: linked without ${flag}\n")
  endif()
endforeach()
set(z_options "")
foreach(word IN LISTS link_words)
  if(word MATCHES "^-Wl,(.*)$")
    string(REPLACE "," ";" passed "${CMAKE_MATCH_1}")
    set(after_z FALSE)
    foreach(option IN LISTS passed)
      if(after_z)
        list(APPEND z_options "${option}")
      endif()
      if(option STREQUAL "-z")
        set(after_z TRUE)
      else()
        set(after_z FALSE)
      endif()
    endforeach()
  endif()
endforeach()
foreach(option IN LISTS linker_options)
  if(NOT option IN_LIST z_options)
    string(APPEND failures "add: linked without -z ${option}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the hardening policy is not met:\n${failures}")
endif()
