# SPDX-License-Identifier: MIT
# A cross build of the package for a machine whose compiler is not
# installed (hppa, as dpkg-buildpackage --host-arch would set it up) stops
# before anything is configured, naming the package that brings it.
# debian/ alone is copied, so that nothing could be configured were the
# check missing; it is run apart from any make that runs the tests.
# Called by CTest as:
#   cmake -DSOURCE_DIR=... -DWORK=... -P package_compiler_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SOURCE_DIR}/debian" DESTINATION "${WORK}")
execute_process(COMMAND env -u CXX -u MAKEFLAGS -u MFLAGS -u MAKELEVEL
                        DEB_BUILD_GNU_TYPE=x86_64-linux-gnu DEB_HOST_ARCH=hppa
                        DEB_HOST_GNU_TYPE=hppa-linux-gnu
                        make -s -f debian/rules override_dh_auto_configure
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
set(want "debian/rules: no hppa-linux-gnu-g++: install g++-hppa-linux-gnu (or crossbuild-essential-hppa)\n")
string(FIND "${out}" "${want}" at)
if(status EQUAL 0 OR NOT at EQUAL 0)
  message(FATAL_ERROR "debian/rules without hppa's compiler: status ${status}\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
