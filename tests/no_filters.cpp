// SPDX-License-Identifier: MIT
// no_filters PROGRAM [ARG...]: runs PROGRAM as a kernel without seccomp
// filters (CONFIG_SECCOMP_FILTER off) has it: seccomp() and
// prctl(PR_SET_SECCOMP) fail with EINVAL, and prctl(PR_GET_SECCOMP) says 0,
// for PROGRAM and all it starts. The filter that answers so is inherited,
// and itself refuses any filter after it, as such a kernel would.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "confine/filter.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  constexpr auto kInvalid = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(EINVAL);
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch)},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, confine::kFilterArchitecture},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},  // another machine's calls: not ours to fake
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(SYS_seccomp)},
      {BPF_RET | BPF_K, 0, 0, kInvalid},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, static_cast<std::uint32_t>(SYS_prctl)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, args[0])},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, PR_SET_SECCOMP},
      {BPF_RET | BPF_K, 0, 0, kInvalid},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, PR_GET_SECCOMP},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO},  // with errno 0: mode 0, no filter
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  // Root installs it without no-new-privileges, which PROGRAM's own
  // setting is then free to show; anyone else needs it.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0 &&
      (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
       syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)) {
    // What it stands for cannot be shown where no filter can be had.
    std::printf("SKIPPED: no_filters: no seccomp filter can be installed here (%s)\n",
                std::strerror(errno));
    return 0;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no_filters: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
