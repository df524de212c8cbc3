# SPDX-License-Identifier: MIT
# The package's Built-Using names the source package, at its version, of
# each library archive that COMPILER links into the static add: the C
# library and the compiler's runtime (libstdc++, libgcc), each found here
# from the archive the compiler takes and dpkg's owner of that file. With
# ADD_DEB in the environment (make check-release), the field is the built
# package's; otherwise it is what debian/built-using gives debian/rules.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DCOMPILER=... -P built_using_test.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED ENV{ADD_DEB})
  set(command dpkg-deb -f "$ENV{ADD_DEB}" Built-Using)
else()
  set(command "${SOURCE_DIR}/debian/built-using" "${COMPILER}")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE field ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR field STREQUAL "")
  message(FATAL_ERROR "${command}: status ${status}, Built-Using [${field}]\n${err}")
endif()
string(REPLACE ", " ";" named "${field}")

set(failures "")
foreach(archive libc.a libstdc++.a libgcc.a)
  execute_process(COMMAND "${COMPILER}" -print-file-name=${archive} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${COMPILER} links no ${archive} that is here: [${path}]")
  endif()
  file(REAL_PATH "${path}" path)
  execute_process(COMMAND dpkg -S "${path}" OUTPUT_VARIABLE owner ERROR_VARIABLE err
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:,]+)(:[^:,]+)?: ")
    message(FATAL_ERROR "dpkg -S ${path}: status ${status}: no one package owns it: ${owner}${err}")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${CMAKE_MATCH_1}
                  OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  if(NOT source IN_LIST named)
    string(APPEND failures "${archive} (${path}, of ${CMAKE_MATCH_1}) is of ${source}, which "
                           "Built-Using leaves out: [${field}]\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
