// SPDX-License-Identifier: MIT
// The confinement seen from inside: a child tries one thing that needs one
// right, first free and then confined, and the refusal must come from the
// confinement alone. What add must still do works confined.
#include "confine/filter.h"
#include "confine/landlock.h"
#include "confine/memory.h"
#include "console/coverage.h"
#include "filter_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/landlock.h>
#include <linux/net.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

namespace {

long KernelAbi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Why the confinement cannot be tried here, once KernelAbi() has failed.
std::string NoLandlock() {
  return std::string("no Landlock here (") + std::strerror(errno) +
         "): a kernel without it, or an emulator such as qemu 7.2 that passes none of its calls";
}

// 0 when `result` says the call worked, else the error number it failed with.
int Outcome(long result) { return result < 0 ? errno : 0; }

// What one attempt works on, made afresh for each attempt.
struct Scene {
  std::string dir;       // holds "existing" (a file), "empty" and "other" (directories)
  in_port_t tcp_port;    // listening on 127.0.0.1
  in_port_t udp_port;    // a UDP socket bound there, for datagrams to reach
  std::string abstract;  // the name of a listening abstract UNIX socket, without its NUL
  int inherited;         // the writing end of a pipe, open in the child from its start
  int inherited_read;    // its reading end, as open, with nothing to read
};

// The exit status of a child whose attempt could not even be set up; no
// error number is that large.
constexpr int kNotSetUp = 254;
constexpr int kNotConfined = 253;

std::string In(const Scene& scene, const char* name) { return scene.dir + "/" + name; }

int Connect(int domain, const sockaddr* address, socklen_t size) {
  const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNotSetUp;
  return Outcome(connect(fd, address, size));
}

sockaddr_in Loopback(in_port_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_un Abstract(const std::string& name, socklen_t& size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The address of the UNIX socket at `path`, or false where it is too long.
bool Named(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The attempts, each needing exactly one right or scope.
int Execute(const Scene&) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  return Outcome(execve(argv[0], argv, environ));  // /bin/true exits 0 when it runs
}
int WriteFile(const Scene& s) { return Outcome(open(In(s, "existing").c_str(), O_WRONLY)); }
int ReadFile(const Scene& s) { return Outcome(open(In(s, "existing").c_str(), O_RDONLY)); }
int ReadDir(const Scene& s) { return Outcome(open(s.dir.c_str(), O_RDONLY | O_DIRECTORY)); }
int RemoveDir(const Scene& s) { return Outcome(rmdir(In(s, "empty").c_str())); }
int RemoveFile(const Scene& s) { return Outcome(unlink(In(s, "existing").c_str())); }
int MakeChar(const Scene& s) {
  return Outcome(mknod(In(s, "char").c_str(), S_IFCHR | 0600, makedev(1, 3)));
}
int MakeDir(const Scene& s) { return Outcome(mkdir(In(s, "made").c_str(), 0700)); }
int MakeReg(const Scene& s) {
  // Not open(O_CREAT), which opens it for reading or writing too.
  return Outcome(mknod(In(s, "made").c_str(), S_IFREG | 0600, 0));
}
int MakeSock(const Scene& s) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  if (fd < 0 || !Named(In(s, "sock"), address)) return kNotSetUp;
  return Outcome(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}
int MakeFifo(const Scene& s) { return Outcome(mkfifo(In(s, "fifo").c_str(), 0600)); }
int MakeBlock(const Scene& s) {
  return Outcome(mknod(In(s, "block").c_str(), S_IFBLK | 0600, makedev(7, 0)));
}
int MakeSym(const Scene& s) { return Outcome(symlink("existing", In(s, "link").c_str())); }
int Refer(const Scene& s) {
  return Outcome(rename(In(s, "existing").c_str(), In(s, "other/moved").c_str()));
}
int Truncate(const Scene& s) { return Outcome(truncate(In(s, "existing").c_str(), 0)); }
int IoctlDev(const Scene&) {
  // Access mode 3 opens a device for ioctl alone, needing no right to read
  // or write it; the terminal request is then refused by the ioctl right,
  // or by /dev/null itself, which is no terminal.
  const int fd = open("/dev/null", 3 | O_CLOEXEC);
  if (fd < 0) return kNotSetUp;
  termios settings{};
  return Outcome(ioctl(fd, TCGETS, &settings));
}
int BindTcp(const Scene&) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(0);
  if (fd < 0) return kNotSetUp;
  return Outcome(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}
int ConnectTcp(const Scene& s) {
  const sockaddr_in address = Loopback(s.tcp_port);
  return Connect(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}
int ConnectAbstract(const Scene& s) {
  socklen_t size = 0;
  const sockaddr_un address = Abstract(s.abstract, size);
  return Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), size);
}
int SignalOutside(const Scene&) { return Outcome(kill(getppid(), 0)); }
// Connecting to a UNIX socket by its path, one made outside the domain as
// Docker's is.
int ConnectNamed(const Scene& s) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  if (fd < 0) return errno;
  if (!Named(In(s, "named"), address)) return kNotSetUp;
  return Outcome(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}
int BindUdp(const Scene&) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(0);
  if (fd < 0) return errno;
  return Outcome(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}
// Standard input a UDP socket bound before the confinement, as a caller may
// hand one down: a datagram sent from it needs no bind, only the right to
// send. (A socket not yet bound is bound on its first datagram, which the
// bind right alone refuses.)
bool BindUdpAsInput() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(0);
  return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         dup2(fd, 0) == 0;
}
int SendUdpFromInput(const Scene& s) {
  const sockaddr_in address = Loopback(s.udp_port);
  return Outcome(sendto(0, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

enum class Kind { kFs, kNet, kScope };

struct Right {
  const char* name;
  Kind kind;
  std::uint64_t bit;
  long abi;  // the first Landlock ABI that knows it
  int (*attempt)(const Scene&);
  int refused;                 // the error number the confined attempt must give
  int free;                    // and the one it gives unconfined (0: it works)
  bool (*before)() = nullptr;  // what the child sets up before it is confined
};

void PrintTo(const Right& right, std::ostream* out) { *out << right.name; }

// Whether this process may make device nodes: root holds CAP_MKNOD only
// outside a user namespace, so the kernel is asked, by making one.
bool MayMakeDevices() {
  static const bool may = [] {
    char dir[] = "/tmp/add-mknod-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string node = std::string(dir) + "/null";
    const bool made = mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    unlink(node.c_str());
    rmdir(dir);
    return made;
  }();
  return may;
}

const Right kRights[] = {
    // Executing a file opens it for reading as well, so read_file refuses
    // it too: only the ruleset test below sees execute itself go.
    {"execute", Kind::kFs, LANDLOCK_ACCESS_FS_EXECUTE, 1, Execute, EACCES, 0},
    {"write_file", Kind::kFs, LANDLOCK_ACCESS_FS_WRITE_FILE, 1, WriteFile, EACCES, 0},
    {"read_file", Kind::kFs, LANDLOCK_ACCESS_FS_READ_FILE, 1, ReadFile, EACCES, 0},
    {"read_dir", Kind::kFs, LANDLOCK_ACCESS_FS_READ_DIR, 1, ReadDir, EACCES, 0},
    {"remove_dir", Kind::kFs, LANDLOCK_ACCESS_FS_REMOVE_DIR, 1, RemoveDir, EACCES, 0},
    {"remove_file", Kind::kFs, LANDLOCK_ACCESS_FS_REMOVE_FILE, 1, RemoveFile, EACCES, 0},
    {"make_char", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_CHAR, 1, MakeChar, EACCES, 0},
    {"make_dir", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_DIR, 1, MakeDir, EACCES, 0},
    {"make_reg", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_REG, 1, MakeReg, EACCES, 0},
    {"make_sock", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_SOCK, 1, MakeSock, EACCES, 0},
    {"make_fifo", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_FIFO, 1, MakeFifo, EACCES, 0},
    {"make_block", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_BLOCK, 1, MakeBlock, EACCES, 0},
    {"make_sym", Kind::kFs, LANDLOCK_ACCESS_FS_MAKE_SYM, 1, MakeSym, EACCES, 0},
    // Moving a file to another directory. The kernel refuses that in every
    // domain that handles any filesystem right, refer handled or not (EXDEV
    // where refer is all that is missing), so only the ruleset test below
    // sees refer itself go.
    {"refer", Kind::kFs, LANDLOCK_ACCESS_FS_REFER, 2, Refer, EACCES, 0},
    {"truncate", Kind::kFs, LANDLOCK_ACCESS_FS_TRUNCATE, 3, Truncate, EACCES, 0},
    {"ioctl_dev", Kind::kFs, LANDLOCK_ACCESS_FS_IOCTL_DEV, 5, IoctlDev, EACCES, ENOTTY},
    {"resolve_unix", Kind::kFs, LANDLOCK_ACCESS_FS_RESOLVE_UNIX, 9, ConnectNamed, EACCES, 0},
    {"bind_tcp", Kind::kNet, LANDLOCK_ACCESS_NET_BIND_TCP, 4, BindTcp, EACCES, 0},
    {"connect_tcp", Kind::kNet, LANDLOCK_ACCESS_NET_CONNECT_TCP, 4, ConnectTcp, EACCES, 0},
    {"bind_udp", Kind::kNet, LANDLOCK_ACCESS_NET_BIND_UDP, 10, BindUdp, EACCES, 0},
    {"connect_send_udp", Kind::kNet, LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP, 10, SendUdpFromInput,
     EACCES, 0, BindUdpAsInput},
    {"abstract_unix_socket", Kind::kScope, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET, 6, ConnectAbstract,
     EPERM, 0},
    {"signal", Kind::kScope, LANDLOCK_SCOPE_SIGNAL, 6, SignalOutside, EPERM, 0},
};

// How the child that makes an attempt is confined first.
enum class Mode {
  kFree,
  kLandlock,                // Landlock alone
  kAsAdd,                   // as add confines itself: descriptors, Landlock, system calls
  kAsAddWithoutLandlock,    // the same on a kernel that has no Landlock
  kAsAddWithoutCloseRange,  // the same, Landlock where there is one, close_range refused
  kAsAddCloseRangeFaked,    // the same, close_range answered 0 by a caller's filter
  kAsAddFilterRefused,      // the same, its filter refused by a caller's: Landlock alone holds
};

// The modes a confined attempt is made in, and what each is called.
constexpr Mode kConfinedModes[] = {Mode::kAsAdd, Mode::kAsAddWithoutLandlock,
                                   Mode::kAsAddWithoutCloseRange, Mode::kAsAddCloseRangeFaked};
const char* NameOf(Mode mode) {
  return mode == Mode::kAsAdd                    ? "confined"
         : mode == Mode::kAsAddWithoutLandlock   ? "confined without Landlock"
         : mode == Mode::kAsAddWithoutCloseRange ? "confined without close_range"
                                                 : "confined, close_range faked";
}

long NoLandlockCreate(const confine::LandlockRights*, std::size_t, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}
long NoLandlockRestrict(long, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}

// Installs the caller's filter that `mode` runs under, if any; false where
// it could not be.
bool CallersFilterFor(Mode mode) {
  switch (mode) {
    case Mode::kAsAddWithoutCloseRange:
      return RefuseCloseRange();
    case Mode::kAsAddCloseRangeFaked:
      return FakeCloseRange();
    case Mode::kAsAddFilterRefused:
      return RefuseFilters();
    default:
      return true;
  }
}

// Confines the calling process as `mode` says; false where that could not be.
// Where close_range closes nothing, `inherited`, a descriptor above the
// standard streams, must still be open after it.
bool ConfineAs(Mode mode, int inherited = -1) {
  switch (mode) {
    case Mode::kFree:
      return true;
    case Mode::kLandlock:
      return confine::Landlock() > 0;
    case Mode::kAsAdd:
    case Mode::kAsAddWithoutLandlock:
    case Mode::kAsAddWithoutCloseRange:
    case Mode::kAsAddCloseRangeFaked:
    case Mode::kAsAddFilterRefused: {
      const bool kept =
          mode == Mode::kAsAddWithoutCloseRange || mode == Mode::kAsAddCloseRangeFaked;
      if (!CallersFilterFor(mode)) return false;
      confine::CloseInheritedDescriptors();
      confine::TakeExecuteOffData(nullptr);
      if (kept) {
        if (fcntl(inherited, F_GETFD) < 0) return false;
        if (KernelAbi() > 0 && confine::Landlock() < 1) return false;
      } else if (mode == Mode::kAsAdd || mode == Mode::kAsAddFilterRefused) {
        if (confine::Landlock() < 1) return false;
      } else if (confine::Landlock({NoLandlockCreate, NoLandlockRestrict}) != 0) {
        return false;
      }
      confine::FilterSystemCalls();
      return true;
    }
  }
  return false;
}

// Builds a scene, runs `attempt` in a child, confined as `mode` says, and
// returns what the child's exit status says: an error number, 0, or
// kNotSetUp.
class Attempt {
 public:
  Attempt() {
    char dir[] = "/tmp/add-confine-XXXXXX";
    if (mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    scene_.dir = dir;
    close(open(In(scene_, "existing").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    mkdir(In(scene_, "empty").c_str(), 0700);
    mkdir(In(scene_, "other").c_str(), 0700);

    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(tcp_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(tcp_, 1), 0);
    EXPECT_EQ(getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    scene_.tcp_port = address.sin_port;

    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address = Loopback(0);
    length = sizeof address;
    EXPECT_EQ(bind(udp_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    scene_.udp_port = address.sin_port;

    scene_.abstract = "add-confine-" + std::to_string(getpid()) + scene_.dir.substr(17);
    unix_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un name = Abstract(scene_.abstract, size);
    EXPECT_EQ(bind(unix_, reinterpret_cast<const sockaddr*>(&name), size), 0);
    EXPECT_EQ(listen(unix_, 1), 0);

    named_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un path{};
    EXPECT_TRUE(Named(In(scene_, "named"), path));
    EXPECT_EQ(bind(named_, reinterpret_cast<const sockaddr*>(&path), sizeof path), 0);
    EXPECT_EQ(listen(named_, 1), 0);

    int inherited[2];
    // Not close-on-exec, as a careless parent leaves one; never blocking.
    EXPECT_EQ(pipe2(inherited, O_NONBLOCK), 0);
    scene_.inherited_read = inherited[0];
    scene_.inherited = inherited[1];

    // The child's standard input is a terminal, its standard output a file
    // open for reading and writing.
    EXPECT_EQ(openpty(&terminal_, &terminal_side_, nullptr, nullptr, nullptr), 0);
    file_ = open(In(scene_, "existing").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(ftruncate(file_, 4096), 0);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    close(tcp_);
    close(udp_);
    close(unix_);
    close(named_);
    close(scene_.inherited_read);
    close(scene_.inherited);
    close(terminal_);
    close(terminal_side_);
    close(file_);
    const std::string remove = "rm -rf '" + scene_.dir + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
  }

  // Gives the scene to `user`, who can then reach all of it.
  void GiveTo(uid_t user) const {
    for (const char* name : {"", "existing", "empty", "other", "named"}) {
      const std::string path = *name == '\0' ? scene_.dir : In(scene_, name);
      EXPECT_EQ(chown(path.c_str(), user, user), 0) << path;
    }
  }

  // As `user` (another than root), the attempt runs in a grandchild, so that
  // the process it may signal is its parent, of the same user and outside
  // its domain.
  int Run(int (*attempt)(const Scene&), Mode mode, uid_t user = 0,
          bool (*before)() = nullptr) const {
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(terminal_side_, 0) < 0 || dup2(file_, 1) < 0) _exit(kNotSetUp);
      if (user != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(kNotSetUp);
        const pid_t inner = fork();
        if (inner < 0) _exit(kNotSetUp);
        if (inner > 0) {
          int status = 0;
          if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(kNotSetUp);
          _exit(WEXITSTATUS(status));
        }
      }
      if (before != nullptr && !before()) _exit(kNotSetUp);
      if (!ConfineAs(mode, scene_.inherited)) _exit(kNotConfined);
      const int outcome = attempt(scene_);
      console::WriteCoverage();
      _exit(outcome);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WEXITSTATUS(status);
  }

 private:
  Scene scene_;
  int tcp_ = -1;
  int udp_ = -1;
  int unix_ = -1;
  int named_ = -1;
  int terminal_ = -1;       // the pty's controlling side
  int terminal_side_ = -1;  // its terminal, the child's standard input
  int file_ = -1;           // "existing", the child's standard output
};

// The unprivileged user that root's rounds run again as, and its group.
constexpr uid_t kNobody = 65534;

// Whether `user` is in this user namespace's uid_map (true where there is
// no /proc to tell).
bool Mapped(uid_t user) {
  FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return true;
  bool mapped = false;
  for (unsigned long inside = 0, outside = 0, count = 0;
       std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3;) {
    mapped = mapped || (user >= inside && user - inside < count);
  }
  std::fclose(map);
  return mapped;
}

// Why this process cannot drop its groups and become `user`, as
// Attempt::Run does, or "" where it can. Root of a user namespace that maps
// no other user (unshare -r, a rootless container) cannot.
std::string WhyNotAs(uid_t user) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    const char* const failed = setgroups(0, nullptr) != 0 ? "setgroups"
                               : setgid(user) != 0        ? "setgid"
                               : setuid(user) != 0        ? "setuid"
                                                          : "";
    const std::string said =
        *failed == '\0' ? "" : failed + std::string(": ") + std::strerror(errno);
    _exit(write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string failed;
  char buffer[256];
  for (ssize_t count; (count = read(report[0], buffer, sizeof buffer)) > 0;) {
    failed.append(buffer, static_cast<std::size_t>(count));
  }
  close(report[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child that tried to become uid " + std::to_string(user) + " ended with status " +
           std::to_string(status);
  }
  if (failed.empty()) return "";
  return "uid " + std::to_string(user) +
         (Mapped(user) ? " cannot be had here" : " is not mapped in this user namespace") + " (" +
         failed + ")";
}

class ConfineTest : public testing::TestWithParam<Right> {};

// Free, the attempt works; confined, by Landlock alone and as add confines
// itself, it is refused. As add, its filter refuses first whatever call it
// does not list, which may be the one that sets the attempt up; where a
// caller's filter refuses the install of add's, Landlock alone refuses it.
TEST_P(ConfineTest, RefusesWhatTheRightGuards) {
  const Right& right = GetParam();
  const long abi = KernelAbi();
  if (abi < 1) GTEST_SKIP() << NoLandlock();
  if (abi < right.abi) {
    GTEST_SKIP() << "this kernel's Landlock ABI is " << abi << "; " << right.name
                 << " came with ABI " << right.abi;
  }
  // Where no filter can be had (a sanitized build), Landlock alone is tried.
  const bool filters = WhyNoFilters().empty();
  // Everyone but root meets the confinement without the privilege to set a
  // domain: run as root, the rows run again as an unprivileged user (run by
  // one, the first round is that already), where root can become one.
  const std::string no_user = geteuid() == 0 ? WhyNotAs(kNobody) : "";
  const bool device = right.attempt == MakeChar || right.attempt == MakeBlock;
  for (const uid_t user : {uid_t{0}, kNobody}) {
    if (user == kNobody && (geteuid() != 0 || !no_user.empty())) break;
    SCOPED_TRACE(user == 0 ? "as started" : "as an unprivileged user");
    const auto run = [&](Mode mode) {
      const Attempt attempt;
      if (user != 0) attempt.GiveTo(user);
      return attempt.Run(right.attempt, mode, user, right.before);
    };
    EXPECT_EQ(run(Mode::kFree), device && (user != 0 || !MayMakeDevices()) ? EPERM : right.free)
        << "unconfined";
    EXPECT_EQ(run(Mode::kLandlock), right.refused) << "by Landlock";
    if (!filters) continue;
    const int filtered = run(Mode::kAsAdd);
    EXPECT_TRUE(filtered == confine::kRefusedWith || filtered == kNotSetUp)
        << "as add, by its filter: " << filtered;
    EXPECT_EQ(run(Mode::kAsAddFilterRefused), right.refused) << "as add, its filter refused";
  }
  if (!no_user.empty()) GTEST_SKIP() << "ran as root only: " << no_user;
}

INSTANTIATE_TEST_SUITE_P(EveryRight, ConfineTest, testing::ValuesIn(kRights),
                         [](const testing::TestParamInfo<Right>& row) {
                           return std::string(row.param.name);
                         });

// The doors that the system-call filter closes, Landlock or not (it has
// rights for some since: UNIX sockets by path from ABI 9, UDP from 10):
// each is open to a free process, and refused to one confined as add
// confines itself, whether or not the kernel has Landlock.
int SendUdp(const Scene&) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const sockaddr_in address = Loopback(htons(9));  // discard: it needs no listener
  return Outcome(
      sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}
#if defined(SYS_socketcall) && !defined(__arm__)  // ARM's EABI kernels have no socketcall
// A socket through the older door, one call for every socket call: i386's,
// MIPS o32's and s390x's C libraries may still take it.
int OpenBySocketcall(const Scene&) {
  unsigned long args[] = {AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0};
  return Outcome(syscall(SYS_socketcall, SYS_SOCKET, args));
}
#endif
int OpenNetlink(const Scene&) {
  return Outcome(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
}
int OpenRaw(const Scene&) {
  return Outcome(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}
int Map(int protection) {
  const void* at = mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? errno : 0;
}
int MapWritableExecutable(const Scene&) { return Map(PROT_READ | PROT_WRITE | PROT_EXEC); }
int MapExecutable(const Scene&) { return Map(PROT_READ | PROT_EXEC); }
int ProtectExecutable(const Scene&) {
  void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return kNotSetUp;
  return Outcome(mprotect(at, 4096, PROT_READ | PROT_EXEC));
}
int Open(const Scene& s) { return Outcome(open(In(s, "existing").c_str(), O_RDONLY | O_CLOEXEC)); }
int Trace(const Scene&) { return Outcome(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }
int SetUpIoUring(const Scene&) {
  io_uring_params params{};
  return Outcome(syscall(SYS_io_uring_setup, 1, &params));
}
int LoadBpf(const Scene&) {
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = 1;
  return Outcome(syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
}
int FaultInUserSpace(const Scene&) {
  return Outcome(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
}
int WriteInherited(const Scene& s) { return Outcome(write(s.inherited, "x", 1)); }
int ReadInherited(const Scene& s) {
  char byte = 0;
  return Outcome(read(s.inherited_read, &byte, 1));
}
// Standard output is a file opened for reading and writing, as `add <>file`
// leaves standard input: its pages are not to be had by mapping.
int MapStreamsFileAs(int flags) {
  const void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, 1, 0);
  return at == MAP_FAILED ? errno : 0;
}
int MapStreamsFile(const Scene&) { return MapStreamsFileAs(MAP_SHARED); }
// With a flag of a higher bit than MAP_ANONYMOUS's, which it still lacks.
int MapStreamsFilePopulated(const Scene&) { return MapStreamsFileAs(MAP_SHARED | MAP_POPULATE); }
// Standard input is a terminal: what it has queued for output stays.
int DiscardTerminalOutput(const Scene&) { return Outcome(ioctl(0, TCFLSH, TCOFLUSH)); }
int SignalAnother(const Scene&) { return Outcome(kill(getppid(), 0)); }

// What a machine's own settings decide for a free process (io_uring,
// bpf and userfaultfd may be kept from users, or from everyone; a raw
// socket from a root without CAP_NET_RAW, as a user namespace's root is
// outside its own network namespace): then the free attempt only has to be
// no refusal of the filter's.
constexpr int kMachineDecides = -1;

struct Door {
  const char* name;
  int (*attempt)(const Scene&);
  int free_as_root;
  int free_as_user;
  int refused = confine::kRefusedWith;
};

void PrintTo(const Door& door, std::ostream* out) { *out << door.name; }

const Door kDoors[] = {
    {"udp_send", SendUdp, 0, 0},
#if defined(SYS_socketcall) && !defined(__arm__)
    {"socketcall_socket", OpenBySocketcall, 0, 0},
#endif
    {"unix_connect_by_path", ConnectNamed, 0, 0},
    {"netlink_socket", OpenNetlink, 0, 0},
    {"raw_socket", OpenRaw, kMachineDecides, EPERM},
#ifdef __s390x__
    // s390x's mmap passes its arguments in memory, where the filter cannot
    // look: the mapping is made, and only mprotect's door is shut.
    {"writable_executable_mapping", MapWritableExecutable, 0, 0, 0},
    {"executable_mapping", MapExecutable, 0, 0, 0},
    {"map_a_streams_file", MapStreamsFile, 0, 0, 0},
    {"map_a_streams_file_populated", MapStreamsFilePopulated, 0, 0, 0},
#else
    {"writable_executable_mapping", MapWritableExecutable, 0, 0},
    {"executable_mapping", MapExecutable, 0, 0},
    {"map_a_streams_file", MapStreamsFile, 0, 0},
    {"map_a_streams_file_populated", MapStreamsFilePopulated, 0, 0},
#endif
    {"discard_terminal_output", DiscardTerminalOutput, 0, 0},
    {"mprotect_to_executable", ProtectExecutable, 0, 0},
    {"execve", Execute, 0, 0},
    {"open", Open, 0, 0},
    {"ptrace", Trace, 0, 0},
    {"io_uring_setup", SetUpIoUring, kMachineDecides, kMachineDecides},
    {"bpf", LoadBpf, kMachineDecides, kMachineDecides},
    {"userfaultfd", FaultInUserSpace, kMachineDecides, kMachineDecides},
    // Closed at start where close_range can be had; open or not, the filter
    // keeps every call off it, since a caller's filter may have answered
    // close_range with success and closed nothing.
    {"write_inherited_descriptor", WriteInherited, 0, 0},
    {"read_inherited_descriptor", ReadInherited, EAGAIN, EAGAIN},
    {"signal_another_process", SignalAnother, 0, 0},
};

void ExpectFree(int outcome, int want, const char* as) {
  if (want == kMachineDecides) {
    EXPECT_NE(outcome, confine::kRefusedWith) << "unconfined, " << as;
  } else {
    EXPECT_EQ(outcome, want) << "unconfined, " << as;
  }
}

class DoorTest : public testing::TestWithParam<Door> {};

TEST_P(DoorTest, IsOpenFreeAndClosedConfinedAsAdd) {
  const Door& door = GetParam();
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  const bool root = geteuid() == 0;
  const std::string no_user = root ? WhyNotAs(kNobody) : "";
  ExpectFree(Attempt().Run(door.attempt, Mode::kFree), root ? door.free_as_root : door.free_as_user,
             root ? "as root" : "as a user");
  for (const Mode mode : kConfinedModes) {
    const char* const how = NameOf(mode);
    if (mode == Mode::kAsAdd && KernelAbi() < 1) continue;  // only the row without it can run
    EXPECT_EQ(Attempt().Run(door.attempt, mode), door.refused) << how;
    if (!root || !no_user.empty()) continue;
    const Attempt free;
    free.GiveTo(kNobody);
    ExpectFree(free.Run(door.attempt, Mode::kFree, kNobody), door.free_as_user,
               "as an unprivileged user");
    const Attempt confined;
    confined.GiveTo(kNobody);
    EXPECT_EQ(confined.Run(door.attempt, mode, kNobody), door.refused)
        << how << ", as an unprivileged user";
  }
  if (!no_user.empty()) GTEST_SKIP() << "ran as root only: " << no_user;
}

INSTANTIATE_TEST_SUITE_P(EveryDoor, DoorTest, testing::ValuesIn(kDoors),
                         [](const testing::TestParamInfo<Door>& row) {
                           return std::string(row.param.name);
                         });

// What a kernel of Landlock ABI `abi` knows: the table's rights of that ABI
// and those before it.
confine::LandlockRights KnownAt(long abi) {
  confine::LandlockRights known{0, 0, 0};
  for (const Right& right : kRights) {
    if (right.abi > abi) continue;
    std::uint64_t& field = right.kind == Kind::kFs    ? known.fs
                           : right.kind == Kind::kNet ? known.net
                                                      : known.scoped;
    field |= right.bit;
  }
  return known;
}

// What the ruleset hands the kernel: each right of the table from the ABI
// that brought it, and nothing the ABI does not know. Whatever this kernel
// has, every ABI is checked.
TEST(ConfineRulesetTest, HandlesEveryRightItsAbiKnows) {
  for (long abi = 1; abi <= 12; ++abi) {
    SCOPED_TRACE("ABI " + std::to_string(abi));
    const confine::LandlockRights want = KnownAt(abi);
    const confine::LandlockRights got = confine::EverythingAt(abi);
    EXPECT_EQ(got.fs, want.fs);
    EXPECT_EQ(got.net, want.net);
    EXPECT_EQ(got.scoped, want.scoped);
  }
}

// What child `pid` wrote to `report` until its end (the caller holds no
// writing end), and its wait status; the descriptor is closed.
std::pair<std::string, int> ReportOf(pid_t pid, int report) {
  std::string said;
  char buffer[256];
  for (ssize_t count; (count = read(report, buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(count));
  }
  close(report);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return {said, status};
}

// Confined, add still writes and reads pipes, waits on them, takes memory,
// and dies of the broken-pipe signal that it raises on itself.
TEST(ConfineTest, KeepsWhatAddUses) {
  if (KernelAbi() < 1) GTEST_SKIP() << NoLandlock();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    std::string tried = confine::Landlock() > 0 ? "confined" : "not confined";
    int fds[2];
    char byte = 'x';
    pollfd ready{-1, POLLIN, 0};
    if (pipe(fds) == 0 && write(fds[1], &byte, 1) == 1) {
      ready.fd = fds[0];
      tried += poll(&ready, 1, 1000) == 1 ? ", polled" : "";
      tried += read(fds[0], &byte, 1) == 1 && byte == 'x' ? ", piped" : "";
    }
    constexpr std::size_t kLarge = std::size_t{256} << 20;
    void* large = std::malloc(kLarge);
    if (large != nullptr) {
      std::memset(large, 1, kLarge);
      tried += ", allocated";
    }
    // A report cut short would read as rights refused: say so instead.
    if (write(report[1], tried.data(), tried.size()) != static_cast<ssize_t>(tried.size())) {
      _exit(125);
    }
    _exit(raise(SIGPIPE));  // an exit status at all means the signal did not end it
  }
  close(report[1]);
  const auto [tried, status] = ReportOf(pid, report[0]);
  EXPECT_EQ(tried, "confined, polled, piped, allocated");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
}

// Under its system-call filter too, with or without Landlock, add still
// uses its three streams, waits on them, asks about its terminal, reads the
// clock, takes memory, and dies of the broken-pipe signal it raises on
// itself; a call outside the list fails and the process goes on.
TEST(FilterTest, KeepsWhatAddUses) {
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  for (const Mode mode : kConfinedModes) {
    if (mode == Mode::kAsAdd && KernelAbi() < 1) continue;
    SCOPED_TRACE(NameOf(mode));
    int report[2];
    int stream[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(stream), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The stream is standard input and output, the report standard error.
      if (dup2(stream[0], 0) < 0 || dup2(stream[1], 1) < 0 || dup2(report[1], 2) < 0) _exit(125);
      std::string tried = ConfineAs(mode, stream[0]) ? "confined" : "not confined";
      char byte = 'x';
      pollfd ready{0, POLLIN, 0};
      if (write(1, &byte, 1) == 1 && poll(&ready, 1, 1000) == 1 && read(0, &byte, 1) == 1 &&
          byte == 'x') {
        tried += ", piped and polled";
      }
      if (fcntl(0, F_GETFL) >= 0) tried += ", flags";
      pid_t group = 0;
      // (Process group 0 is a process started by the kernel, and its own.)
      if (ioctl(0, TIOCGPGRP, &group) < 0 && errno == ENOTTY && ioctl(0, TCFLSH, TCIFLUSH) < 0 &&
          errno == ENOTTY && getpgrp() >= 0) {
        tried += ", no tty";
      }
      timespec now{};
      if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 && now.tv_sec > 0) {
        tried += ", clock";
      }
      constexpr std::size_t kLarge = std::size_t{256} << 20;
      void* large = std::malloc(kLarge);
      if (large != nullptr) {
        std::memset(large, 1, kLarge);
        // A call outside the list, as the C library may make one.
        if (madvise(large, kLarge, MADV_COLD) < 0 && errno == confine::kRefusedWith) {
          tried += ", allocated and went on";
        }
      }
      if (write(2, tried.data(), tried.size()) != static_cast<ssize_t>(tried.size())) _exit(125);
      _exit(raise(SIGPIPE));  // an exit status at all means the signal did not end it
    }
    close(report[1]);
    close(stream[0]);
    close(stream[1]);
    const auto [tried, status] = ReportOf(pid, report[0]);
    EXPECT_EQ(tried, "confined, piped and polled, flags, no tty, clock, allocated and went on");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
  }
}

extern "C" [[noreturn]] void __stack_chk_fail();  // NOLINT: the C library's own

// A fault the C library catches itself (here a smashed stack) still says so
// under the filter, by writev to standard error, and ends by SIGABRT: its
// message and its abort use only calls the filter allows.
TEST(FilterTest, TheLibrarysOwnFatalMessageStillComesOut) {
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const Mode mode = KernelAbi() > 0 ? Mode::kAsAdd : Mode::kAsAddWithoutLandlock;
    if (dup2(report[1], 2) < 0 || !ConfineAs(mode)) _exit(125);
    __stack_chk_fail();
  }
  close(report[1]);
  const auto [said, status] = ReportOf(pid, report[0]);
  EXPECT_EQ(said, "*** stack smashing detected ***: terminated\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
}

// Taking execute off the data of a process started with READ_IMPLIES_EXEC
// clears the personality, and leaves the program's data, heap and stack
// to work as before; elsewhere it changes nothing.
TEST(ConfineMemoryTest, ReadImpliesExecIsClearedAndTheProcessGoesOn) {
  for (const bool implied : {false, true}) {
    SCOPED_TRACE(implied ? "READ_IMPLIES_EXEC" : "as started");
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int persona = personality(0xffffffff);
      if (implied && personality(static_cast<unsigned long>(persona) | READ_IMPLIES_EXEC) == -1) {
        _exit(125);
      }
      confine::TakeExecuteOffData(nullptr);
      std::string said = (personality(0xffffffff) & READ_IMPLIES_EXEC) == 0 ? "cleared" : "set";
      std::string grown(1 << 20, 'x');   // the heap, grown and written
      volatile char on_stack[64 << 10];  // the stack, further down than before
      on_stack[0] = grown[grown.size() - 1];
      said += on_stack[0] == 'x' ? ", went on" : "";
      const bool reported = write(report[1], said.data(), said.size()) == ssize_t(said.size());
      console::WriteCoverage();
      _exit(reported ? 0 : 1);
    }
    close(report[1]);
    const auto [said, status] = ReportOf(pid, report[0]);
    EXPECT_EQ(said, "cleared, went on");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// The program's parts are found where the load moved them, from the
// address each was linked for: by nothing in a position-independent
// program, by less than its link address in one linked at a fixed address
// (as armhf's is), whatever header comes first in the table.
TEST(ConfineMemoryTest, SegmentsAreFoundWhereTheLoadMovedThem) {
  using confine::Address;
  using confine::ProgramHeader;
  using ElfHeader = ElfW(Ehdr);
  // The image as loaded: its header at the start, its data 0x13e10 on,
  // in a file where the data stands at 0x3e10.
  static char image[0x14000];
  constexpr Address kData = 0x13e10;
  for (const Address link : {Address{0}, Address{0x10000}, Address{0x400000}}) {
    SCOPED_TRACE(testing::Message() << "linked at 0x" << std::hex << link);
    // Set field by field: the two classes order them differently.
    const auto segment = [](std::uint32_t type, Address offset, Address linked) {
      ProgramHeader entry{};
      entry.p_type = type;
      entry.p_offset = offset;
      entry.p_vaddr = linked;
      return entry;
    };
    const ProgramHeader headers[] = {
        segment(PT_PHDR, sizeof(ElfHeader), link + sizeof(ElfHeader)),
        segment(PT_LOAD, 0, link),
        segment(PT_LOAD, 0x3e10, link + kData),
        segment(PT_GNU_RELRO, 0x3e10, link + kData),
    };
    // How far into the image each address is found.
    const auto into = [&](Address linked) {
      return reinterpret_cast<std::intptr_t>(
                 confine::Loaded(image, headers, std::size(headers), linked)) -
             reinterpret_cast<std::intptr_t>(image);
    };
    EXPECT_EQ(into(link), 0);
    EXPECT_EQ(into(link + kData), std::intptr_t{kData});
    EXPECT_EQ(into(link + sizeof(image)), std::intptr_t{sizeof(image)});
  }
}

// An older or a refusing kernel, played through the seam for the two
// Landlock calls: what Confine asked of it, and how it answered.
struct PlayedKernel {
  long abi;                 // what the version query answers; 0: no Landlock (ENOSYS)
  int restrict_error;       // 0: restrict_self works
  long rulesets_asked = 0;  // rulesets handed to create_ruleset
  confine::LandlockRights last{};
  long restricted_with = -1;  // the ruleset descriptor handed to restrict_self
  long answer = -1;           // where not -1, what a ruleset is answered with
};
PlayedKernel* played = nullptr;

long PlayCreate(const confine::LandlockRights* rights, std::size_t, std::uint32_t flags) {
  if (played->abi == 0) {
    errno = ENOSYS;
    return -1;
  }
  if (flags == LANDLOCK_CREATE_RULESET_VERSION) return played->abi;
  ++played->rulesets_asked;
  played->last = *rights;
  // A kernel refuses a ruleset with a bit it does not know.
  const confine::LandlockRights known = KnownAt(played->abi);
  if ((rights->fs & ~known.fs) != 0 || (rights->net & ~known.net) != 0 ||
      (rights->scoped & ~known.scoped) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (played->answer != -1) return played->answer;
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

long PlayRestrict(long ruleset, std::uint32_t) {
  played->restricted_with = ruleset;
  if (played->restrict_error != 0) {
    errno = played->restrict_error;
    return -1;
  }
  return 0;
}

// Runs `child` in a forked child, which its confinement changes for real,
// and hands back the N numbers it returned there, or -1s where none came.
template <std::size_t N, typename Child>
std::array<long, N> InChild(Child child) {
  std::array<long, N> line;
  line.fill(-1);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return line;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const std::array<long, N> numbers = child();
    const bool reported = write(report[1], numbers.data(), sizeof numbers) == sizeof numbers;
    console::WriteCoverage();
    _exit(reported ? 0 : 1);
  }
  close(report[1]);
  EXPECT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid > 0) {
    EXPECT_EQ(read(report[0], line.data(), sizeof line), static_cast<ssize_t>(sizeof line));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  }
  close(report[0]);
  return line;
}

TEST(ConfineAbiTest, FallsBackToTheKernelsOwnAbi) {
  const struct {
    long abi;
    int restrict_error;
    int confined_at;  // what Confine returns
    long rulesets;    // how many rulesets it hands over
  } cases[] = {
      {10, 0, 10, 1},    // the newest ABI known here, taken at once
      {11, 0, 10, 1},    // a newer kernel takes the newest ruleset known here too
      {9, 0, 9, 2},      // an older one, its own ABI's rights
      {8, 0, 8, 2},      // (ABIs 7 and 8 add no right)
      {6, 0, 6, 2},      // Debian 13's kernel
      {5, 0, 5, 2},      // Linux 6.10
      {4, 0, 4, 2},      // Linux 6.7, the first with network rights
      {2, 0, 2, 2},      // Debian 12's kernel
      {1, 0, 1, 2},      // Linux 5.13, the first with Landlock
      {0, 0, 0, 0},      // no Landlock: nothing more, and unconfined
      {4, EPERM, 0, 2},  // a restriction refused leaves it unconfined
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ABI " + std::to_string(c.abi) + ", restrict error " +
                 std::to_string(c.restrict_error));
    // In a child: Confine sets no-new-privileges on the process for real.
    const std::array<long, 4> line = InChild<4>([&c] {
      static PlayedKernel kernel;
      kernel = {c.abi, c.restrict_error};
      played = &kernel;
      const int confined = confine::Landlock({PlayCreate, PlayRestrict});
      const bool asked_right =
          kernel.rulesets_asked == 0 ||
          (kernel.last.fs == KnownAt(kernel.abi).fs && kernel.last.net == KnownAt(kernel.abi).net &&
           kernel.last.scoped == KnownAt(kernel.abi).scoped);
      return std::array<long, 4>{confined, kernel.rulesets_asked, asked_right ? 1 : 0,
                                 kernel.restricted_with >= 0 ? 1 : 0};
    });
    EXPECT_EQ(line[0], c.confined_at) << "confined at";
    EXPECT_EQ(line[1], c.rulesets) << "rulesets handed over";
    EXPECT_EQ(line[2], 1) << "the last ruleset is not everything the kernel's ABI knows";
    EXPECT_EQ(line[3], c.rulesets > 0 ? 1 : 0) << "restrict_self called";
  }
}

// A standard stream answered for a ruleset, as a caller's filter that
// fakes landlock_create_ruleset returning 0 answers it, is no ruleset: the
// kernel refuses to restrict with it, and add leaves it open and goes on
// unconfined.
TEST(ConfineAbiTest, AStreamAnsweredForARulesetIsLeftAlone) {
  for (const long stream : {0L, 1L, 2L}) {
    SCOPED_TRACE("ruleset " + std::to_string(stream));
    const std::array<long, 3> line = InChild<3>([stream] {
      static PlayedKernel kernel;
      kernel = {10, EBADFD};  // what the kernel says of a descriptor that is no ruleset
      kernel.answer = stream;
      played = &kernel;
      const auto is_open = [stream] {
        return fcntl(static_cast<int>(stream), F_GETFD) >= 0 ? 1L : 0L;
      };
      const long before = is_open();
      const long confined = confine::Landlock({PlayCreate, PlayRestrict});
      return std::array<long, 3>{before, confined, is_open()};
    });
    EXPECT_EQ(line[0], 1) << "the stream was not open to begin with";
    EXPECT_EQ(line[1], 0) << "confined at";
    EXPECT_EQ(line[2], 1) << "the stream is closed";
  }
}

}  // namespace
