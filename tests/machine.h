// SPDX-License-Identifier: MIT
// The machine the tests are built for, by Debian's name: as the Makefile's
// table and the manual page's tables by machine name it.
#ifndef ADD_TESTS_MACHINE_H_
#define ADD_TESTS_MACHINE_H_

#include <string_view>

namespace machine {

inline constexpr std::string_view kName =
#if defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "i386";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    "armhf";
#elif defined(__arm__)
    "armel";
#elif defined(__mips__) && __SIZEOF_POINTER__ == 8
    "mips64el";
#elif defined(__mips__)
    "mipsel";
#elif defined(__powerpc64__)
    "ppc64el";
#elif defined(__s390x__)
    "s390x";
#elif defined(__riscv)
    "riscv64";
#elif defined(__loongarch__)
    "loong64";
#else
#error "a machine of the Makefile's table without its Debian name here"
#endif

}  // namespace machine

#endif  // ADD_TESTS_MACHINE_H_
