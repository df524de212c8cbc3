// SPDX-License-Identifier: MIT
// Giving up, once start-up is done, every right the program does not use.
#ifndef ADD_CONFINE_LANDLOCK_H_
#define ADD_CONFINE_LANDLOCK_H_

#include <linux/landlock.h>

#include <cstddef>
#include <cstdint>

// The rights later than the C library's kernel headers (Debian 12's stop at
// refer), with the values the kernel's own header gives them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_UDP
#define LANDLOCK_ACCESS_NET_BIND_UDP (1ULL << 2)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP (1ULL << 3)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace confine {

// What a Landlock ruleset handles, in the kernel's own layout and bits: the
// filesystem rights, the network rights and the scopes. A handled right
// that no rule grants is refused everywhere.
struct LandlockRights {
  std::uint64_t fs;
  std::uint64_t net;
  std::uint64_t scoped;
};

// Every right and scope that Landlock ABI `abi` knows, and none it does not:
// an unknown bit would make the kernel refuse the whole ruleset.
LandlockRights EverythingAt(long abi);

// The two Landlock system calls, as the kernel offers them; a test puts in
// others that play an older kernel, or one that refuses.
struct LandlockCalls {
  long (*create_ruleset)(const LandlockRights* rights, std::size_t size, std::uint32_t flags);
  long (*restrict_self)(long ruleset, std::uint32_t flags);
};

// Sets no-new-privileges and confines the process with Landlock for the rest
// of its life: no file or directory can be opened, created, removed, renamed,
// truncated or executed, no TCP port bound or connected, and, where the
// kernel has these rights, no signal sent and no abstract UNIX socket
// reached beyond the process, no UNIX socket reached by its path, no UDP
// port bound and no datagram sent. Descriptors already open keep working.
// Handles every right that both the kernel's Landlock ABI and this code
// know, asking the kernel for its ABI only when it refuses the newest set;
// without Landlock it changes nothing else and says nothing. Returns the ABI
// whose rights it handles, or 0 unconfined.
int Landlock();

// The same through `calls` in place of the kernel's.
int Landlock(const LandlockCalls& calls);

}  // namespace confine

#endif  // ADD_CONFINE_LANDLOCK_H_
