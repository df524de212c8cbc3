// SPDX-License-Identifier: MIT
#include "confine/landlock.h"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

namespace confine {
namespace {

// The ruleset as the kernel reads it from ABI 6 on starts as
// LandlockRights. ABI 10 adds three fields after it that only keep
// refusals out of the audit log; the kernel takes a shorter structure as
// though they were zero, as a kernel older than a field takes the longer
// one as long as that field is zero.
static_assert(sizeof(LandlockRights) == 24);

// What each ABI adds to the one before it, from ABI 1 on: an unknown bit
// would make the kernel refuse the whole ruleset.
constexpr LandlockRights kAddedAt[] = {
    // 1 (Linux 5.13)
    {LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
         LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM,
     0, 0},
    {LANDLOCK_ACCESS_FS_REFER, 0, 0},                                        // 2 (5.19)
    {LANDLOCK_ACCESS_FS_TRUNCATE, 0, 0},                                     // 3 (6.2)
    {0, LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP, 0},  // 4 (6.7)
    {LANDLOCK_ACCESS_FS_IOCTL_DEV, 0, 0},                                    // 5 (6.10)
    {0, 0, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL},     // 6 (6.12)
    // 7 (6.15) and 8 (7.0) add flags of restrict_self alone: the logging of
    // refusals, which add leaves as it is (its own are logged), and the
    // confinement of every thread at once, of no use to a single thread.
    {0, 0, 0},
    {0, 0, 0},
    {LANDLOCK_ACCESS_FS_RESOLVE_UNIX, 0, 0},                                      // 9 (7.1)
    {0, LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP, 0},  // 10 (7.2)
};

// The newest ABI whose rights are all known here: a later kernel takes its
// ruleset as it is.
constexpr long kNewestAbi = std::size(kAddedAt);

}  // namespace

LandlockRights EverythingAt(long abi) {
  LandlockRights rights{0, 0, 0};
  for (long at = 1; at <= abi && at <= kNewestAbi; ++at) {
    const LandlockRights& added = kAddedAt[at - 1];
    rights.fs |= added.fs;
    rights.net |= added.net;
    rights.scoped |= added.scoped;
  }
  return rights;
}

int Landlock(const LandlockCalls& calls) {
  // Landlock needs it from an unprivileged process, and it stands on its
  // own: nothing run from here could gain rights.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
  // Every right of the newest ABI known here, first: a current kernel takes
  // it as it is, and only one that refuses it is asked which ABI it has.
  long abi = kNewestAbi;
  LandlockRights ruleset = EverythingAt(abi);
  long fd = calls.create_ruleset(&ruleset, sizeof ruleset, 0);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;  // not built in, or off at boot
    abi = calls.create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    ruleset = EverythingAt(abi);
    fd = calls.create_ruleset(&ruleset, sizeof ruleset, 0);
  }
  if (fd < 0) return 0;
  // No rule follows: every handled right is refused everywhere.
  const long restricted = calls.restrict_self(fd, 0);
  // One of the three streams is a ruleset only where that stream was closed
  // and the kernel gave its number to the ruleset; a caller's filter may
  // also answer create_ruleset with 0, and leave standard input there. The
  // kernel refuses to restrict with what is not a ruleset: a stream is
  // closed only once it has served as one.
  if (fd > STDERR_FILENO || restricted == 0) close(static_cast<int>(fd));
  return restricted == 0 ? static_cast<int>(abi) : 0;
}

// The confinement tests run this in children that it confines, and that
// therefore cannot write a coverage build's counts: it shows as unrun there.
int Landlock() {
  static constexpr LandlockCalls kKernel = {
      [](const LandlockRights* rights, std::size_t size, std::uint32_t flags) {
        return syscall(SYS_landlock_create_ruleset, rights, size, flags);
      },
      [](long ruleset, std::uint32_t flags) {
        return syscall(SYS_landlock_restrict_self, ruleset, flags);
      },
  };
  return Landlock(kKernel);
}

}  // namespace confine
