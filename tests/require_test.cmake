# SPDX-License-Identifier: MIT
# With the build tools off PATH, scripts/require names their Debian packages
# and the one apt-get line to type; with them there, it says nothing; and it
# names the build dependencies that the package build lacks.
# Called by CTest as: cmake -DSOURCE_DIR=... -DWORK=... -P require_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin")
# Only what the script itself runs besides the tools it looks for.
foreach(tool id dirname)
  find_program(found_${tool} ${tool} REQUIRED)
  file(CREATE_LINK "${found_${tool}}" "${WORK}/bin/${tool}" SYMBOLIC)
endforeach()

execute_process(COMMAND env -u CXX -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u ARCH "PATH=${WORK}/bin" /bin/sh "${SOURCE_DIR}/scripts/require" build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(want "Missing: cmake, ninja, a C[+][+]20 compiler [(]g[+][+] 12 or later[)][.]\nInstall with:\n  (sudo )?apt-get update && (sudo )?apt-get install cmake ninja-build g[+][+]\n$")
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "^${want}")
  message(FATAL_ERROR "without the tools: status ${status}\nstdout [${out}]\nstderr [${err}]")
endif()

execute_process(COMMAND /bin/sh "${SOURCE_DIR}/scripts/require" build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "with the tools: status ${status}\n${out}${err}")
endif()

# What debian/control asks for, as dpkg-checkbuilddeps finds it unmet (for
# the machine the package is built for), is named too: here its stand-in
# finds two packages missing, and the package build's own tools are there.
find_program(found_sed sed REQUIRED)
file(CREATE_LINK "${found_sed}" "${WORK}/bin/sed" SYMBOLIC)
foreach(tool dpkg-buildpackage dh gzip)
  file(WRITE "${WORK}/bin/${tool}" "#!/bin/sh\nexit 0\n")
  file(CHMOD "${WORK}/bin/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
file(WRITE "${WORK}/bin/dpkg-checkbuilddeps" "#!/bin/sh
echo \"$*\" >'${WORK}/asked'
echo 'dpkg-checkbuilddeps: error: Unmet build dependencies: libgtest-dev <!nocheck> strace (>= 1)' >&2
exit 1
")
file(CHMOD "${WORK}/bin/dpkg-checkbuilddeps" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(need package package-armhf)
  file(REMOVE "${WORK}/asked")
  execute_process(COMMAND env -u CXX "PATH=${WORK}/bin" /bin/sh "${SOURCE_DIR}/scripts/require" ${need}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ "${WORK}/asked" asked)
  if(NOT status EQUAL 1 OR NOT err MATCHES "^Missing: libgtest-dev, strace[.]\n"
     OR NOT err MATCHES "apt-get install libgtest-dev strace\n")
    message(FATAL_ERROR "${need} with build dependencies unmet: status ${status}\n${err}")
  endif()
  if(need STREQUAL "package-armhf" AND NOT asked MATCHES "-a armhf")
    message(FATAL_ERROR "${need}: dpkg-checkbuilddeps was asked [${asked}], not for armhf")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
