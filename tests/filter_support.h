// SPDX-License-Identifier: MIT
// Whether the tests of this process can install a seccomp filter on a
// child of theirs, and why not where they cannot.
#ifndef ADD_TESTS_FILTER_SUPPORT_H_
#define ADD_TESTS_FILTER_SUPPORT_H_

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

// "" where a filter can be tried here, else the reason it cannot.
inline std::string WhyNoFilters() {
#if ADD_SANITIZED
  return "built with the sanitizers, whose runtime makes calls of its own (sigaltstack, futex) "
         "that add's filter refuses";
#endif
  std::uint32_t action = SECCOMP_RET_ERRNO;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0) return "";
  return std::string("no seccomp filters here (") + std::strerror(errno) +
         "): a kernel without them, or qemu's user-mode emulation, which installs none";
}

#endif  // ADD_TESTS_FILTER_SUPPORT_H_
