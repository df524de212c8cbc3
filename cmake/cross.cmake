# SPDX-License-Identifier: MIT
# Cross build with Debian's cross compiler for ADD_TRIPLE (aarch64-linux-gnu,
# s390x-linux-gnu, ...), CMAKE_SYSTEM_PROCESSOR named as debhelper names it.
# What it builds runs here through qemu's user-mode emulator ADD_QEMU
# (qemu-aarch64-static, ...; binfmt_misc is not relied on), or, with none,
# directly: i386 on an x86-64 kernel.
set(CMAKE_SYSTEM_NAME Linux)
# The compiler's checks build projects of their own, which read this file
# too but see none of the cache: they take the triple and emulator from the
# environment of the configure that started them.
if(ADD_TRIPLE)
  set(ENV{ADD_CROSS_TRIPLE} "${ADD_TRIPLE}")
  set(ENV{ADD_CROSS_QEMU} "${ADD_QEMU}")
else()
  set(ADD_TRIPLE "$ENV{ADD_CROSS_TRIPLE}")
  set(ADD_QEMU "$ENV{ADD_CROSS_QEMU}")
endif()
if(NOT ADD_TRIPLE)
  message(FATAL_ERROR "cross.cmake: set ADD_TRIPLE, the cross compiler's triple")
endif()
set(CMAKE_C_COMPILER ${ADD_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ADD_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ADD_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ADD_QEMU)
  # Dynamically linked test programs find the target's C and C++ libraries there.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ADD_QEMU} -L /usr/${ADD_TRIPLE})
endif()
