// SPDX-License-Identifier: MIT
// Linked into the yardstick of the filter's cost per call: add, confined by
// Landlock, under a filter of one instruction that allows every call,
// installed before main. A call costs there what any filter at all costs,
// with the kernel's cache of allowed calls serving every one.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include "confine/filter.h"

namespace {

[[gnu::constructor]] void AllowEverything() {
  static const sock_filter kAllow[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) confine::InstallFilter(kAllow, 1);
}

}  // namespace
