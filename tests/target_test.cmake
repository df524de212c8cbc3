# SPDX-License-Identifier: MIT
# How the make targets behave where something is off, each in a scratch tree
# of its own (WORK), with stand-ins put before the real tools on PATH:
#   test-fails      make test and make test-long fail when ctest does (ctest
#                   here always fails)
#   add-without-gtest
#                   make builds add where find_package finds no GoogleTest,
#                   and make install copies it stripped, writing nothing into
#                   the tree, and refuses an add older than its sources
#   install-unbuilt make install in a tree with no build stops and says so
#   dist-in-release make dist in an unpacked release that builds have written
#                   into packs the release's own files and nothing more,
#                   with no time in its gzip header and in order of name;
#                   unpacked under umask 077, it packs the same bytes again
#   dist-elsewhere  make dist in a tree that is neither a checkout nor a
#                   release writes nothing and fails
#   old-compiler    scripts/require refuses a compiler older than GCC 12 or
#                   clang 14, and takes those two
#   release-checks  make check-release runs lintian failing on warnings, the
#                   packaged add's check and the comparison of two builds
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -DMODE=... -P target_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin")
find_program(make make REQUIRED)
find_program(real_cmake cmake REQUIRED)
set(path "PATH=${WORK}/bin:$ENV{PATH}")

function(stand_in name script)
  file(WRITE "${WORK}/bin/${name}" "#!/bin/sh\n${script}\n")
  file(CHMOD "${WORK}/bin/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/scratch.cmake")

function(run)  # COMMAND...: sets status, out and err in the caller
  execute_process(COMMAND env -u CXX -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "${path}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "test-fails")
  # Nothing is configured or built: cmake does nothing, ctest fails.
  stand_in(cmake "exit 0")
  stand_in(ctest "echo '1 tests failed out of 1'; exit 8")
  copy_sources()
  foreach(target test test-long)
    run("${make}" --no-print-directory -C "${WORK}/src" ${target})
    if(status EQUAL 0 OR NOT out MATCHES "1 tests failed")
      message(FATAL_ERROR "make ${target} with ctest failing: status ${status}\n${out}${err}")
    endif()
  endforeach()

elseif(MODE STREQUAL "add-without-gtest")
  copy_sources()
  # CMake as it is, but no find_package(GTest) finds anything.
  stand_in(cmake "case \" $* \" in
  *' --preset '*|*' -S '*) exec '${real_cmake}' \"$@\" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ;;
esac
exec '${real_cmake}' \"$@\"")
  run("${make}" --no-print-directory -C "${WORK}/src")
  if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/src/build/add")
    message(FATAL_ERROR "make without GoogleTest: status ${status}\n${out}${err}")
  endif()
  file(GLOB_RECURSE before LIST_DIRECTORIES true "${WORK}/src/*")
  file(TOUCH "${WORK}/marker")
  run("${make}" --no-print-directory -C "${WORK}/src" install "DESTDIR=${WORK}/dest" PREFIX=/usr)
  file(GLOB_RECURSE after LIST_DIRECTORIES true "${WORK}/src/*")
  if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/dest/usr/bin/add"
     OR NOT EXISTS "${WORK}/dest/usr/share/man/man1/add.1" OR NOT before STREQUAL after)
    message(FATAL_ERROR "make install: status ${status}\n${out}${err}")
  endif()
  foreach(file IN LISTS after)
    if(NOT IS_DIRECTORY "${file}" AND "${file}" IS_NEWER_THAN "${WORK}/marker"
       AND NOT "${WORK}/marker" IS_NEWER_THAN "${file}")
      message(FATAL_ERROR "make install wrote ${file}")
    endif()
  endforeach()
  execute_process(COMMAND "${WORK}/dest/usr/bin/add" INPUT_FILE "${SOURCE_DIR}/LICENSE"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 1 OR NOT err MATCHES " expected integer\n$")
    message(FATAL_ERROR "the installed add: status ${status}, stderr [${err}]")
  endif()
  # Installed stripped: the build's own add keeps its symbols, the copy none.
  find_program(readelf readelf REQUIRED)
  foreach(file "${WORK}/src/build/add" "${WORK}/dest/usr/bin/add")
    execute_process(COMMAND "${readelf}" -S "${file}" OUTPUT_VARIABLE sections)
    string(FIND "${sections}" ".symtab" at)
    # (The paths compared whole: the tree may itself lie under a /src/.)
    set(installed FALSE)
    if(file STREQUAL "${WORK}/dest/usr/bin/add")
      set(installed TRUE)
    endif()
    if((installed AND at GREATER -1) OR (NOT installed AND at EQUAL -1))
      message(FATAL_ERROR "${file}: a symbol table where none belongs, or none where one does")
    endif()
  endforeach()
  # A source newer than the build: make install refuses the add it has.
  file(TOUCH "${WORK}/src/main.cpp")
  run("${make}" --no-print-directory -C "${WORK}/src" install "DESTDIR=${WORK}/dest2" PREFIX=/usr)
  if(status EQUAL 0 OR NOT err MATCHES "out of date" OR EXISTS "${WORK}/dest2")
    message(FATAL_ERROR "make install of an out-of-date add: status ${status}\n${out}${err}")
  endif()

elseif(MODE STREQUAL "install-unbuilt")
  copy_sources()
  file(GLOB_RECURSE before LIST_DIRECTORIES true "${WORK}/src/*")
  run("${make}" --no-print-directory -C "${WORK}/src" install "DESTDIR=${WORK}/dest")
  file(GLOB_RECURSE after LIST_DIRECTORIES true "${WORK}/src/*")
  if(status EQUAL 0 OR NOT err MATCHES "make install: no build/add: run make first"
     OR EXISTS "${WORK}/dest" OR NOT before STREQUAL after)
    message(FATAL_ERROR "make install before make: status ${status}\n${out}${err}")
  endif()

elseif(MODE STREQUAL "dist-in-release")
  copy_sources()
  file(GLOB_RECURSE released RELATIVE "${WORK}/src" "${WORK}/src/*")
  # What builds leave behind in a tree.
  foreach(written build/add build-arm64/add obj-x86_64-linux-gnu/add obj-arm-linux-gnueabihf/add
                  obj-mips64el-linux-gnuabi64/add fuzz/corpus-work/seed
                  debian/files debian/add.substvars debian/debhelper-build-stamp
                  debian/add/usr/bin/add debian/.debhelper/log debian/tmp/x)
    file(WRITE "${WORK}/src/${written}" "built\n")
  endforeach()
  run("${WORK}/src/scripts/dist" 0 "${WORK}/again.tar.gz")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make dist in the release: status ${status}\n${out}${err}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${WORK}/again.tar.gz" DESTINATION "${WORK}/again")
  file(GLOB_RECURSE packed RELATIVE "${WORK}/again/add-0" "${WORK}/again/add-0/*")
  if(NOT packed STREQUAL released)
    message(FATAL_ERROR "the release packs other files than it holds:\n${packed}\n"
                        "against\n${released}")
  endif()
  # No time in the gzip header (bytes 4 to 7), only SOURCE_DATE_EPOCH's in
  # the archive; each directory's entries in order of name.
  file(READ "${WORK}/again.tar.gz" header LIMIT 8 HEX)
  if(NOT header MATCHES "^1f8b0800000000")
    message(FATAL_ERROR "the release's gzip header holds a time or other flags: ${header}")
  endif()
  run(tar -tzf "${WORK}/again.tar.gz")
  string(REGEX REPLACE "\n$" "" members "${out}")
  string(REPLACE "\n" ";" members "${members}")
  set(previous "")
  foreach(member IN LISTS members)
    string(REGEX REPLACE "/$" "" member "${member}")
    get_filename_component(parent "${member}" DIRECTORY)
    get_filename_component(name "${member}" NAME)
    string(MAKE_C_IDENTIFIER "last_${parent}" last)
    if(DEFINED ${last} AND NOT name STRGREATER "${${last}}")
      message(FATAL_ERROR "${member} comes after ${parent}/${${last}} in the release")
    endif()
    set(${last} "${name}")
  endforeach()
  # Unpacked by another user, under another umask, the release packs itself
  # again to the same bytes.
  file(REMOVE_RECURSE "${WORK}/again")
  file(MAKE_DIRECTORY "${WORK}/again")
  run(sh -c "umask 077 && tar --no-same-permissions -xzf '${WORK}/again.tar.gz' -C '${WORK}/again'")
  run(sh -c "umask 077 && '${WORK}/again/add-0/scripts/dist' 0 '${WORK}/third.tar.gz'")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make dist in the release unpacked under umask 077: ${status}\n${err}")
  endif()
  file(SHA256 "${WORK}/again.tar.gz" first)
  file(SHA256 "${WORK}/third.tar.gz" third)
  if(NOT first STREQUAL third)
    run(sh -c "tar -tvzf '${WORK}/again.tar.gz' | head -5; tar -tvzf '${WORK}/third.tar.gz' | head -5")
    message(FATAL_ERROR "the release unpacked under umask 077 packs other bytes:\n${out}")
  endif()

elseif(MODE STREQUAL "dist-elsewhere")
  # A tree that is neither a checkout nor a release: no archive, and a status.
  copy_sources()
  file(REMOVE "${WORK}/src/debian/changelog")
  set(ENV{SOURCE_DATE_EPOCH} 0)
  run("${WORK}/src/scripts/dist" 0 "${WORK}/out.tar.gz")
  if(status EQUAL 0 OR EXISTS "${WORK}/out.tar.gz" OR NOT err MATCHES "neither a git checkout")
    message(FATAL_ERROR "make dist in no release: status ${status}\n${out}${err}")
  endif()

elseif(MODE STREQUAL "old-compiler")
  # Rows: what the stand-in c++ says it is, and whether the build takes it.
  foreach(row "g++ 10 refused" "g++ 11 refused" "g++ 12 taken" "clang 13 refused"
              "clang 14 taken")
    separate_arguments(row)
    list(GET row 0 kind)
    list(GET row 1 major)
    list(GET row 2 verdict)
    set(defines "")
    if(kind STREQUAL "clang")
      set(defines "*' -dM '*) echo '#define __clang__ 1' ;;")
    endif()
    stand_in(c++ "case \" $* \" in *' -dumpversion '*) echo ${major}.0.0 ;; ${defines} esac")
    run(/bin/sh "${SOURCE_DIR}/scripts/require" build)
    if(verdict STREQUAL "taken" AND NOT status EQUAL 0)
      message(FATAL_ERROR "with ${kind} ${major}: status ${status}\n${out}${err}")
    elseif(verdict STREQUAL "refused" AND (NOT status EQUAL 1 OR NOT err MATCHES
           "Missing: a C[+][+]20 compiler [(]g[+][+] 12 or later[)]"))
      message(FATAL_ERROR "with ${kind} ${major}: status ${status}\n${out}${err}")
    endif()
  endforeach()

elseif(MODE STREQUAL "release-checks")
  # What make check-release runs, for this machine and another: lintian
  # failing on warnings too, the packaged add's own check, and the two
  # builds compared (asked of make -n: what it would run, run by none).
  copy_sources()
  foreach(arch amd64 s390x)
    run("${make}" -n --no-print-directory -C "${WORK}/src" check-release ARCH=${arch})
    foreach(want "\nlintian --fail-on error,warning [^\n]*_${arch}[.]changes\n"
                 "\nscripts/check-packaged [^\n]*_${arch}[.]deb"
                 "\nscripts/check-reproducible ${arch} ")
      if(NOT out MATCHES "${want}")
        message(FATAL_ERROR "make check-release ARCH=${arch} would not run ${want}:\n${out}${err}")
      endif()
    endforeach()
  endforeach()

else()
  message(FATAL_ERROR "no such mode: ${MODE}")
endif()
file(REMOVE_RECURSE "${WORK}")
