// SPDX-License-Identifier: MIT
// The system-call filter as a program: run, instruction by instruction, over
// the calls of the architecture this test is built for, so that a table
// that no kernel here can install (arm64's, under qemu) is checked all the
// same. Then the kernel's own view of it: installed, refused when malformed.
#include "confine/filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/coverage.h"
#include "filter_support.h"
#include "seccomp_program.h"

namespace {

constexpr std::uint32_t kArch = confine::kFilterArchitecture;

// The calls whose names differ between 32-bit and 64-bit machines.
#ifdef SYS_mmap2
constexpr long kMmap = SYS_mmap2;
#else
constexpr long kMmap = SYS_mmap;
#endif
// s390x's mmap takes its arguments in memory, where the filter cannot look:
// what it refuses elsewhere is allowed there.
#ifdef __s390x__
constexpr std::uint32_t kUnchecked = SECCOMP_RET_ALLOW;
#else
constexpr std::uint32_t kUnchecked = SECCOMP_RET_ERRNO | ENOSYS;
#endif
constexpr std::uint64_t kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef SYS_fcntl64
constexpr long kFcntl = SYS_fcntl64;
#else
constexpr long kFcntl = SYS_fcntl;
#endif

// The flag that the rows of a file's pages set above MAP_ANONYMOUS's bit.
static_assert(MAP_POPULATE > MAP_ANONYMOUS);

constexpr pid_t kSelf = 4242;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | ENOSYS;

struct Case {
  const char* what;
  long number;
  std::vector<std::uint64_t> args;
  std::uint32_t want;
  std::uint32_t arch = kArch;
};

seccomp_data Data(const Case& c) {
  seccomp_data data{};
  data.nr = static_cast<int>(c.number);
  data.arch = c.arch;
  for (std::size_t i = 0; i < c.args.size(); ++i) data.args[i] = c.args[i];
  return data;
}

TEST(FilterProgramTest, AllowsTheListedCallsAndRefusesTheRest) {
  const confine::FilterProgram program = confine::MakeFilterProgram(kSelf);
  constexpr std::uint64_t kReadWrite = PROT_READ | PROT_WRITE;
  const Case cases[] = {
      {"read", SYS_read, {0, 0, 1}, kAllow},
      {"write", SYS_write, {2, 0, 30}, kAllow},
      {"writev", SYS_writev, {2, 0, 3}, kAllow},
      {"exit_group", SYS_exit_group, {1}, kAllow},
      {"brk", SYS_brk, {0}, kAllow},
      {"mmap, read and write", kMmap, {0, 4096, kReadWrite, kAnonymous, ~0ULL}, kAllow},
      {"mmap, executable", kMmap, {0, 4096, PROT_READ | PROT_EXEC, kAnonymous}, kUnchecked},
      {"mmap, writable and executable",
       kMmap,
       {0, 4096, kReadWrite | PROT_EXEC, kAnonymous},
       kUnchecked},
      // The kernel reads the low 32 bits of the protection: a high bit hides
      // nothing.
      {"mmap, executable with high bits",
       kMmap,
       {0, 4096, (1ULL << 32) | PROT_EXEC, kAnonymous},
       kUnchecked},
      {"mmap, a file's pages", kMmap, {0, 4096, PROT_READ, MAP_PRIVATE, 0}, kUnchecked},
      {"mmap, a file's pages, shared", kMmap, {0, 4096, kReadWrite, MAP_SHARED, 0}, kUnchecked},
      {"mmap, a file's pages, the flag in the high bits",
       kMmap,
       {0, 4096, PROT_READ, (std::uint64_t{MAP_ANONYMOUS} << 32) | MAP_PRIVATE, 0},
       kUnchecked},
      // A flag of a higher bit than MAP_ANONYMOUS's, without it: the flag
      // is tested as a bit, not as a least value.
      {"mmap, a file's pages, shared and populated",
       kMmap,
       {0, 4096, kReadWrite, MAP_SHARED | MAP_POPULATE, 3},
       kUnchecked},
      {"mremap, grown where there is room", SYS_mremap, {0, 4096, 8192, MREMAP_MAYMOVE}, kAllow},
      {"mremap, in place only", SYS_mremap, {0, 4096, 8192, 0}, kRefuse},
      {"mremap, onto a chosen address",
       SYS_mremap,
       {0, 4096, 8192, MREMAP_MAYMOVE | MREMAP_FIXED, 0x10000},
       kRefuse},
      {"mprotect", SYS_mprotect, {0, 4096, PROT_READ}, kRefuse},
      {"munmap", SYS_munmap, {0, 4096}, kAllow},
      {"madvise, huge pages", SYS_madvise, {0, 4096, MADV_HUGEPAGE}, kAllow},
      {"madvise, pages dropped", SYS_madvise, {0, 4096, MADV_DONTNEED}, kRefuse},
      {"madvise, pages kept from a child", SYS_madvise, {0, 4096, MADV_DONTFORK}, kRefuse},
      {"ioctl, the terminal's group", SYS_ioctl, {0, TIOCGPGRP, 0}, kAllow},
      {"ioctl, the discard of typed input", SYS_ioctl, {0, TCFLSH, TCIFLUSH}, kAllow},
      {"ioctl, the discard of the output queue", SYS_ioctl, {1, TCFLSH, TCOFLUSH}, kRefuse},
      {"ioctl, the discard of both queues", SYS_ioctl, {0, TCFLSH, TCIOFLUSH}, kRefuse},
      {"ioctl, typed input's queue number as a request", SYS_ioctl, {0, TCIFLUSH, 0}, kRefuse},
      {"ioctl, the terminal's settings", SYS_ioctl, {0, TCGETS, 0}, kRefuse},
      {"ioctl, a typed-in key", SYS_ioctl, {0, TIOCSTI, 0}, kRefuse},
      {"fcntl, the flags", kFcntl, {0, F_GETFL}, kAllow},
      {"fcntl, setting the flags", kFcntl, {0, F_SETFL, 0}, kRefuse},
      {"fcntl, a duplicate", kFcntl, {0, F_DUPFD, 3}, kRefuse},
      {"tgkill, itself", SYS_tgkill, {kSelf, kSelf, 13}, kAllow},
      {"tgkill, another", SYS_tgkill, {1, 1, 9}, kRefuse},
      {"kill", SYS_kill, {kSelf, 13}, kRefuse},
      {"openat", SYS_openat, {0, 0, 0}, kRefuse},
      {"socket", SYS_socket, {AF_INET, SOCK_DGRAM, 0}, kRefuse},
      {"connect", SYS_connect, {0, 0, 0}, kRefuse},
      {"sendto", SYS_sendto, {0, 0, 0}, kRefuse},
#ifdef SYS_socketcall
      // The sockets' older door, one call for all, where the machine has it.
      {"socketcall, a socket", SYS_socketcall, {1, 0}, kRefuse},
#endif
      {"execve", SYS_execve, {0, 0, 0}, kRefuse},
      {"ptrace", SYS_ptrace, {0, 0, 0}, kRefuse},
      {"io_uring_setup", SYS_io_uring_setup, {1, 0}, kRefuse},
      {"bpf", SYS_bpf, {0, 0, 0}, kRefuse},
      {"userfaultfd", SYS_userfaultfd, {0}, kRefuse},
      {"close", SYS_close, {3}, kRefuse},
      {"seccomp", SYS_seccomp, {1, 0, 0}, kRefuse},
      {"a number past every table", 4000, {}, kRefuse},
      {"read through another architecture", SYS_read, {0, 0, 1}, kRefuse, kArch ^ 1},
#ifdef __x86_64__
      {"read through x32", SYS_read | 0x40000000, {0, 0, 1}, kRefuse},
#endif
#ifdef SYS_getpgrp
      {"getpgrp", SYS_getpgrp, {}, kAllow},
#else
      {"getpgid, its own", SYS_getpgid, {0}, kAllow},
      {"getpgid, another's", SYS_getpgid, {1}, kRefuse},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interpret(program, Data(c)).action, c.want) << c.what;
  }
}

// Every call of the table is allowed with arguments it is made with, and
// those it allows without a look at the arguments, the reads and writes
// among them, are allowed without one: the kernel then knows them as always
// allowed and runs no filter for them at all.
// Arguments with which `call` passes its rule, descriptor 0 among them.
Case Passing(const confine::AllowedCall& call) {
  using Rule = confine::AllowedCall::Rule;
  Case c{call.name, call.number, {0, 0, 0, 0, 0, 0}, kAllow};
  if (call.rule == Rule::kIs) c.args[call.arg] = call.values[0];
  if (call.rule == Rule::kIsOrPair) {
    c.args[call.arg] = call.values[1];
    c.args[call.arg + 1] = call.values[2];
  }
  if (call.rule == Rule::kLacksHas) c.args[call.arg + 1] = call.values[1];
  if (call.rule == Rule::kItself) c.args[call.arg] = kSelf;
  return c;
}

TEST(FilterProgramTest, EveryListedCallIsAllowedAndTheUncheckedOnesCheaply) {
  const confine::FilterProgram program = confine::MakeFilterProgram(kSelf);
  for (const confine::AllowedCall& call : confine::kAllowedCalls) {
    const Verdict verdict = Interpret(program, Data(Passing(call)));
    EXPECT_EQ(verdict.action, kAllow) << call.name;
    EXPECT_EQ(verdict.looked_at_arguments, call.rule != confine::AllowedCall::Rule::kAny)
        << call.name;
  }
}

// add's own program: whatever the parent left open that close_range may not
// have closed, the calls that act on a descriptor may act on the three
// standard streams alone; the rest of the program is as before.
TEST(FilterProgramTest, WithInheritedDescriptorsLeftOnlyTheStandardStreamsServe) {
  const confine::FilterProgram program =
      confine::MakeFilterProgram(kSelf, confine::Descriptors::kStandardOnly);
  for (const confine::AllowedCall& call : confine::kAllowedCalls) {
    Case c = Passing(call);
    if (!call.on_descriptor) {
      EXPECT_EQ(Interpret(program, Data(c)).action, kAllow) << call.name;
      continue;
    }
    const std::uint64_t fds[] = {0, 1, 2, 3, 4, 1023, 1ULL << 31, ~0ULL, 1ULL << 32};
    for (const std::uint64_t fd : fds) {
      c.args[0] = fd;
      const bool standard = (fd & 0xffffffff) <= 2;  // the kernel reads 32 bits of it
      EXPECT_EQ(Interpret(program, Data(c)).action, standard ? kAllow : kRefuse)
          << call.name << " on descriptor " << fd;
    }
  }
  const Case refused[] = {
      {"mmap, a file's pages", kMmap, {0, 4096, PROT_READ, MAP_PRIVATE, 3}, kUnchecked},
      {"mmap, a file's pages, shared and populated",
       kMmap,
       {0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, 3},
       kUnchecked},
      {"ioctl, the discard of the output queue", SYS_ioctl, {1, TCFLSH, TCOFLUSH}, kRefuse},
      {"tgkill, another", SYS_tgkill, {1, 1, 9}, kRefuse},
      {"openat", SYS_openat, {0, 0, 0}, kRefuse},
      {"close", SYS_close, {3}, kRefuse},
      {"read through another architecture", SYS_read, {0, 0, 1}, kRefuse, kArch ^ 1},
  };
  for (const Case& c : refused) EXPECT_EQ(Interpret(program, Data(c)).action, c.want) << c.what;
}

// The calls of the table that act on the descriptor of their first
// argument, named here apart from the table's marks, each with arguments
// after the descriptor that pass its other checks, as add makes it.
struct OnDescriptor {
  const char* name;
  long number;
  std::vector<std::uint64_t> rest;
};
const OnDescriptor kOnDescriptor[] = {
    // The streams.
    {"read", SYS_read, {0, 1}},
    {"write", SYS_write, {0, 1}},
    {"writev", SYS_writev, {0, 1}},
// The one query of a stream's flags.
#ifdef SYS_fcntl64
    {"fcntl64", SYS_fcntl64, {F_GETFL}},
#else
    {"fcntl", SYS_fcntl, {F_GETFL}},
#endif
    // The terminal's group, and the discard of its typed input.
    {"ioctl", SYS_ioctl, {TIOCGPGRP, 0}},
    {"ioctl", SYS_ioctl, {TCFLSH, TCIFLUSH}},
};
// And those whose first argument is none, so that a call new to the table
// has to be placed in one list or the other: poll's descriptors are in
// memory, where a filter cannot look, and mmap's, argument 4, is of no use
// to the anonymous mappings allowed.
const char* const kOnNoDescriptor[] = {
    "poll",       "ppoll",   "mmap",    "mmap2",           "brk",           "mremap",
    "munmap",     "madvise", "getpgrp", "getpgid",         "rt_sigaction",  "rt_sigprocmask",
    "getpid",     "gettid",  "tgkill",  "restart_syscall", "clock_gettime", "clock_gettime64",
    "exit_group",
};

TEST(FilterProgramTest, TheTableMarksTheCallsOnADescriptor) {
  for (const OnDescriptor& on : kOnDescriptor) {
    const auto listed = std::ranges::find_if(confine::kAllowedCalls, [&on](const auto& call) {
      return std::string_view(call.name) == on.name;
    });
    EXPECT_TRUE(listed != std::end(confine::kAllowedCalls) && listed->number == on.number)
        << on.name;
  }
  for (const confine::AllowedCall& call : confine::kAllowedCalls) {
    const bool on = std::ranges::any_of(kOnDescriptor, [&call](const OnDescriptor& listed) {
      return std::string_view(call.name) == listed.name;
    });
    const bool off = std::ranges::any_of(
        kOnNoDescriptor, [&call](const char* name) { return std::string_view(call.name) == name; });
    EXPECT_TRUE(on || off) << call.name << " is in neither list here";
    EXPECT_EQ(call.on_descriptor, on) << call.name;
  }
}

// Each call on a descriptor acts on any where close_range closed the rest,
// and on the standard streams alone where it could not.
TEST(FilterProgramTest, TheCallsOnADescriptorAreKeptOffAnInheritedOne) {
  for (const auto descriptors : {confine::Descriptors::kAny, confine::Descriptors::kStandardOnly}) {
    const confine::FilterProgram program = confine::MakeFilterProgram(kSelf, descriptors);
    for (const OnDescriptor& on : kOnDescriptor) {
      for (const std::uint64_t fd : {0U, 2U, 3U}) {
        Case c{on.name, on.number, {fd}, kAllow};
        c.args.insert(c.args.end(), on.rest.begin(), on.rest.end());
        const bool inherited = fd > 2 && descriptors == confine::Descriptors::kStandardOnly;
        EXPECT_EQ(Interpret(program, Data(c)).action, inherited ? kRefuse : kAllow)
            << on.name << "(" << fd << ", " << on.rest[0] << ", ...)"
            << (descriptors == confine::Descriptors::kAny ? ", all closed"
                                                          : ", inherited ones left");
      }
    }
  }
}

// Runs `install` in a child with no-new-privileges set, and returns what it
// came to and the child's seccomp mode after it, as its status file says.
std::pair<confine::FilterInstall, std::string> InstallInChild(confine::FilterInstall (*install)()) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const bool nnp = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    const int outcome = nnp ? static_cast<int>(install()) : -1;
    // /proc cannot be opened once the filter is in: prctl tells the mode.
    const int mode = prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
    const int line[2] = {outcome, mode < 0 ? -errno : mode};
    console::WriteCoverage();
    _exit(write(report[1], line, sizeof line) == sizeof line ? 0 : 1);
  }
  close(report[1]);
  int line[2] = {-1, -1};
  EXPECT_EQ(read(report[0], line, sizeof line), static_cast<ssize_t>(sizeof line));
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return {static_cast<confine::FilterInstall>(line[0]),
          line[1] < 0 ? "error " + std::to_string(-line[1]) : std::to_string(line[1])};
}

TEST(FilterInstallTest, TheProgramIsTakenAndAMalformedOneIsToldApart) {
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  const auto [installed, mode] = InstallInChild([] {
    const confine::FilterProgram program = confine::MakeFilterProgram(getpid());
    return confine::InstallFilter(program.data(), program.size());
  });
  EXPECT_EQ(installed, confine::FilterInstall::kInstalled);
  // A filtered process asks prctl in vain: the call is refused, which shows
  // the filter in force.
  EXPECT_EQ(mode, "error " + std::to_string(ENOSYS));

  // A jump past the end: the kernel's checker refuses it with EINVAL.
  const auto [malformed, unfiltered] = InstallInChild([] {
    const sock_filter program[] = {{BPF_JMP | BPF_JA, 0, 0, 5},
                                   {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
    return confine::InstallFilter(program, std::size(program));
  });
  EXPECT_EQ(malformed, confine::FilterInstall::kMalformed);
  EXPECT_EQ(unfiltered, "0");

  // A caller's filter already in force that refuses the install, as a
  // container's profile may: ours is not to be had, and theirs holds.
  for (const int refusal : {EPERM, EACCES, EINVAL}) {
    SCOPED_TRACE("refused with " + std::to_string(refusal));
    static std::uint32_t refused_with;
    refused_with = static_cast<std::uint32_t>(refusal);
    const auto [refused, mode_after] = InstallInChild([] {
      const sock_filter callers[] = {
          {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
          {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_seccomp},
          {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | refused_with},
          {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      };
      if (confine::InstallFilter(callers, std::size(callers)) !=
          confine::FilterInstall::kInstalled) {
        return confine::FilterInstall::kInstalled;  // not what is tested: fails below
      }
      const confine::FilterProgram program = confine::MakeFilterProgram(getpid());
      return confine::InstallFilter(program.data(), program.size());
    });
    EXPECT_EQ(refused, confine::FilterInstall::kUnavailable);
    EXPECT_EQ(mode_after, "2");  // the caller's filter, and prctl still answers
  }
}

// Where filters already stacked leave no room for ours (the kernel holds
// 32768 instructions along the stack at most), the kernel refuses it with
// ENOMEM: ours is not to be had, and is not taken as malformed.
TEST(FilterInstallTest, AFullStackOfFiltersLeavesItUnavailable) {
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  const auto [refused, stacked] = InstallInChild([] {
    // Filters that allow everything, as long as there is room, then
    // shorter ones, until not even one instruction more fits.
    int installed = 0;
    for (const std::size_t length : {4000U, 500U, 50U, 5U, 1U}) {
      std::vector<sock_filter> allow(length, sock_filter{BPF_JMP | BPF_JA, 0, 0, 0});
      allow.back() = {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW};
      while (confine::InstallFilter(allow.data(), allow.size()) ==
             confine::FilterInstall::kInstalled) {
        ++installed;
      }
      if (errno != ENOMEM) return confine::FilterInstall::kInstalled;  // fails below
    }
    if (installed == 0) return confine::FilterInstall::kInstalled;
    const confine::FilterProgram program = confine::MakeFilterProgram(getpid());
    return confine::InstallFilter(program.data(), program.size());
  });
  EXPECT_EQ(refused, confine::FilterInstall::kUnavailable);
  EXPECT_EQ(stacked, "2");  // filtered by the full stack, prctl still answered
}

// A program the kernel refuses as malformed is said on standard error, and
// the process aborts there, before anything else runs.
TEST(FilterInstallTest, AMalformedProgramIsSaidAndAborts) {
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (dup2(err[1], STDERR_FILENO) < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
    const sock_filter program[] = {{BPF_JMP | BPF_JA, 0, 0, 5},
                                   {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
    confine::EnforceFilter(program, std::size(program));
    _exit(0);  // ran on, unfiltered
  }
  close(err[1]);
  std::string said;
  char bytes[256];
  for (ssize_t got = 0; (got = read(err[0], bytes, sizeof bytes)) > 0;) {
    said.append(bytes, static_cast<std::size_t>(got));
  }
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  EXPECT_EQ(said, "add: the kernel refuses the system-call filter as malformed\n");
}

}  // namespace
