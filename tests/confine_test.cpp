// SPDX-License-Identifier: MIT
// The confinement seen from inside: a confined child tries what add must no
// longer be able to do, and what it must still do, and reports each outcome.
#include "console/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

long KernelAbi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// 0 when `result` says the call worked, else the error number it failed with.
int Outcome(long result) { return result < 0 ? errno : 0; }

// What the confined child tried, by name, and the error each gave (0: none).
using Outcomes = std::map<std::string, int>;

struct Targets {
  std::string existing_file;
  std::string new_file;
  in_port_t port;  // a TCP port listening on 127.0.0.1
};

// Runs in the confined child: every attempt, in turn, as "name errno" lines
// on `report`. Last of all it raises SIGPIPE, which must end it.
[[noreturn]] void TryEverything(const Targets& targets, int report) {
  Outcomes tried;
  tried["confine"] = console::Confine() > 0 ? 0 : -1;

  tried["open for reading"] = Outcome(open(targets.existing_file.c_str(), O_RDONLY | O_CLOEXEC));
  tried["create"] = Outcome(open(targets.new_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  tried["execute"] = Outcome(execve(argv[0], argv, environ));

  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = targets.port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  tried["connect"] =
      Outcome(connect(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  tried["signal the parent"] = Outcome(kill(getppid(), 0));

  int fds[2];
  tried["pipe"] = Outcome(pipe(fds));
  char byte = 'x';
  tried["write a pipe"] = Outcome(write(fds[1], &byte, 1));
  pollfd ready{fds[0], POLLIN, 0};
  tried["poll"] = poll(&ready, 1, 1000) == 1 ? 0 : -1;
  tried["read a pipe"] = read(fds[0], &byte, 1) == 1 && byte == 'x' ? 0 : -1;
  constexpr std::size_t kLarge = std::size_t{256} << 20;
  void* large = std::malloc(kLarge);
  tried["allocate"] = large == nullptr ? ENOMEM : 0;
  if (large != nullptr) std::memset(large, 1, kLarge);

  std::string lines;
  for (const auto& [name, error] : tried) lines += name + " " + std::to_string(error) + "\n";
  static_cast<void>(write(report, lines.data(), lines.size()));
  _exit(raise(SIGPIPE));  // an exit status at all means the signal did not end it
}

TEST(ConfineTest, RefusesFilesProgramsPortsAndSignalsButNotItsOwnWork) {
  const long abi = KernelAbi();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock (" << std::strerror(errno) << ")";

  char dir[] = "/tmp/add-confine-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const Targets base{std::string(dir) + "/existing", std::string(dir) + "/new", 0};
  close(open(base.existing_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Targets targets = base;
  targets.port = address.sin_port;

  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    TryEverything(targets, report[1]);
  }
  close(report[1]);
  std::string lines;
  char buffer[512];
  for (ssize_t count; (count = read(report[0], buffer, sizeof buffer)) > 0;) {
    lines.append(buffer, static_cast<std::size_t>(count));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;

  // Refused: EACCES from the filesystem and network rights, EPERM from the
  // signal scope. Kernels before ABI 4 and 6 have no such rights to refuse.
  const std::string refused = std::to_string(EACCES);
  std::string want = "allocate 0\nconfine 0\n";
  want += "connect " + (abi >= 4 ? refused : std::string("0")) + "\n";
  want += "create " + refused + "\nexecute " + refused + "\nopen for reading " + refused + "\n";
  want += "pipe 0\npoll 0\nread a pipe 0\n";
  want += "signal the parent " + (abi >= 6 ? std::to_string(EPERM) : std::string("0")) + "\n";
  want += "write a pipe 0\n";
  EXPECT_EQ(lines, want);

  close(listener);
  EXPECT_NE(access(base.new_file.c_str(), F_OK), 0) << "the confined child created a file";
  unlink(base.existing_file.c_str());
  unlink(base.new_file.c_str());
  rmdir(dir);
}

}  // namespace
