// SPDX-License-Identifier: MIT
// Whether the tests of this process can install a seccomp filter on a
// child of theirs, and why not where they cannot.
#ifndef ADD_TESTS_FILTER_SUPPORT_H_
#define ADD_TESTS_FILTER_SUPPORT_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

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

// Installs `program` as a caller's filter would, no-new-privileges first.
// Async-signal-safe, for a forked child.
template <std::size_t N>
bool Install(sock_filter (&program)[N]) {
  const sock_fprog fprog{static_cast<unsigned short>(N), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Installs a filter of a caller's on this process that fails call `number`
// with `error` and lets every other call through. Async-signal-safe, for a
// forked child.
inline bool RefuseCall(long number, int error) {
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(number)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  return Install(program);
}

// A caller's filter as a container's profile or a kernel before Linux 5.9
// leaves it: close_range fails with ENOSYS.
inline bool RefuseCloseRange() { return RefuseCall(SYS_close_range, ENOSYS); }

// A caller's filter that answers close_range with success and lets it close
// nothing: add is to trust no answer it cannot see.
inline bool FakeCloseRange() { return RefuseCall(SYS_close_range, 0); }

// A caller's filter that answers getrandom's non-blocking asks with EAGAIN,
// as a kernel does early in boot, before its random pool is ready; a
// blocking ask goes through. Async-signal-safe, for a forked child.
inline bool UnreadyRandomPool() {
  // The flags' low word, which a big-endian machine keeps second.
  constexpr std::uint32_t kFlagsWord =
      offsetof(seccomp_data, args[2]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, static_cast<std::uint32_t>(SYS_getrandom)},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kFlagsWord},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, GRND_NONBLOCK},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(EAGAIN)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  return Install(program);
}

// A caller's filter that locks the personality, as systemd's
// LockPersonality= does: it may be asked, and set to what it is, but not
// changed (EPERM). Async-signal-safe, for a forked child.
inline bool LockPersonality(unsigned long current) {
  constexpr std::uint32_t kPersonaWord =
      offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 4, static_cast<std::uint32_t>(SYS_personality)},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kPersonaWord},
      {BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 0xffffffffU},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, static_cast<std::uint32_t>(current)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(EPERM)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  return Install(program);
}

// A caller's filter that refuses every filter after it, as a container's
// profile may: add's own is not to be had.
inline bool RefuseFilters() { return RefuseCall(SYS_seccomp, EPERM); }

#endif  // ADD_TESTS_FILTER_SUPPORT_H_
