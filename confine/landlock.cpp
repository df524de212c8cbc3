// SPDX-License-Identifier: MIT
#include "confine/landlock.h"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace confine {
namespace {

// The ruleset as the kernel reads it at ABI 6 and later is LandlockRights.
// Debian 12's header knows only its first field; a kernel older than a field
// takes the longer structure as long as that field is zero.
static_assert(sizeof(LandlockRights) == 24);

// Filesystem rights: bits 0 to 12 (execute through make-symlink) since ABI
// 1, refer since 2, truncate since 3, ioctl on devices since 5.
constexpr std::uint64_t kFsAbi1 = (std::uint64_t{1} << 13) - 1;
constexpr std::uint64_t kFsRefer = std::uint64_t{1} << 13;
constexpr std::uint64_t kFsTruncate = std::uint64_t{1} << 14;
constexpr std::uint64_t kFsIoctlDev = std::uint64_t{1} << 15;
// Network rights since ABI 4: bind and connect TCP.
constexpr std::uint64_t kNetTcp = 0x3;
// Scopes since ABI 6: abstract UNIX sockets and signals.
constexpr std::uint64_t kScopes = 0x3;
// The newest ABI whose rights are all known here; later ones add none yet.
constexpr long kNewestAbi = 6;

}  // namespace

LandlockRights EverythingAt(long abi) {
  LandlockRights rights{kFsAbi1, 0, 0};
  if (abi >= 2) rights.fs |= kFsRefer;
  if (abi >= 3) rights.fs |= kFsTruncate;
  if (abi >= 4) rights.net = kNetTcp;
  if (abi >= 5) rights.fs |= kFsIoctlDev;
  if (abi >= 6) rights.scoped = kScopes;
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
    if (fd < 0) return 0;
  }
  // No rule follows: every handled right is refused everywhere.
  const long restricted = calls.restrict_self(fd, 0);
  close(static_cast<int>(fd));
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
