// SPDX-License-Identifier: MIT
// The built add as it waits at its first prompt: what it still holds.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "add_run.h"
#include "child.h"
#include "confine/filter.h"
#include "filter_support.h"
#include "seccomp_program.h"

namespace {

using add_run::Add;
using add_run::AddReading;
using add_run::AwaitReadingStdin;
using add_run::Unstamped;
using child::kClosed;

// The lines of /proc/PID/status that say how a process is confined, and
// the descriptors it holds, as one text: "NoNewPrivs 1, Seccomp 2, fds 0 1 2".
std::string Confinement(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string said;
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"NoNewPrivs:", "Seccomp:"}) {
      if (line.rfind(field, 0) != 0) continue;
      std::istringstream value(line.substr(std::strlen(field)));
      std::string word;
      value >> word;
      said += std::string(field, std::strlen(field) - 1) + " " + word + ", ";
    }
  }
  std::vector<int> fds;
  const std::filesystem::directory_iterator entries(proc + "/fd");
  std::transform(begin(entries), end(entries), std::back_inserter(fds),
                 [](const auto& entry) { return std::stoi(entry.path().filename().string()); });
  std::sort(fds.begin(), fds.end());
  said += "fds";
  for (const int fd : fds) said += " " + std::to_string(fd);
  return said;
}

// Starts add as `options` say, on a pipe, and calls `look` with its process
// ID once it waits at its first prompt; then gives it its two lines, and
// it must go on to its sum.
void AtItsPrompt(child::Options options, const std::function<void(pid_t)>& look) {
  const child::Pipe input = child::MakePipe();
  child::Options run = child::Capturing(ADD_EXECUTABLE, input.read);
  options.program = run.program;
  options.in = run.in;
  options.out = run.out;
  options.err = run.err;
  const pid_t pid = child::Start(options);
  close(input.read);
  AwaitReadingStdin(pid, -1);
  look(pid);
  child::WriteFully(input.write, "3\n4\n");
  close(input.write);
  EXPECT_EQ(child::WaitWhileProgressing(pid), "exit 0");
  EXPECT_EQ(Unstamped(child::Contents(options.err)), "a + b = 7\n");
  child::CloseOutputs(options);
}

// Waiting at its first prompt, add holds its three streams alone, a
// descriptor its parent left open to it closed, and runs under its
// system-call filter: also where Landlock cannot be had, for want of a
// descriptor or of room for one more domain. Then it goes on to its sum.
TEST(ConfinementTest, AtItsPromptOnlyItsStreamsAndItsCallsRemain) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here: qemu's user-mode emulation installs no seccomp filter, and its own "
                    "process is what /proc shows";
  }
  if (!ADD_CONFINED) GTEST_SKIP() << "this build does not confine itself";
  // Where add runs unfiltered, /proc shows no filter of its own.
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  const bool landlock =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
  const struct {
    const char* name;
    rlim_t files;  // 0: as inherited
    int domains;
  } cases[] = {
      {"as started", 0, 0},
      {"no descriptor for Landlock's ruleset", 3, 0},
      {"no room for another Landlock domain", 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.domains > 0 && !landlock) continue;  // no domains to stack here
    // Left open to the child, as a careless parent might.
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);
    child::Options options;
    if (c.files > 0) options.limits = {{RLIMIT_NOFILE, c.files}};
    options.landlock_domains = c.domains;
    AtItsPrompt(options, [&inherited](pid_t pid) {
      close(inherited[0]);
      close(inherited[1]);
      EXPECT_EQ(Confinement(pid), "NoNewPrivs 1, Seccomp 2, fds 0 1 2");
    });
  }
}

// The mappings of add at its prompt that are executable and should not be:
// writable ones, any file's but add's own, the heap and the stack.
std::vector<std::string> WronglyExecutable(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string own = std::filesystem::canonical(ADD_EXECUTABLE).string();
  std::vector<std::string> wrong;
  int lines = 0;
  for (std::string line; std::getline(maps, line); ++lines) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    std::string offset;
    std::string device;
    std::string inode;
    std::string path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (permissions.size() < 3 || permissions[2] != 'x') continue;
    // No file's pages run but add's own; the kernel's own pages (x86's
    // vDSO and vsyscall page, ARM's vectors and signal return page, MIPS's
    // unnamed page for emulating a branch's delay slot) are not files.
    if (permissions[1] == 'w' || !(path.empty() || path.front() == '[' || path == own) ||
        path == "[heap]" || path.rfind("[stack", 0) == 0) {
      wrong.push_back(line);
    }
  }
  if (lines <= 3) wrong.push_back("no mappings read");
  return wrong;
}

unsigned long PersonalityOf(pid_t pid) {
  std::ifstream persona_file("/proc/" + std::to_string(pid) + "/personality");
  unsigned long persona = 0;
  persona_file >> std::hex >> persona;
  return persona;
}

// Whatever personality its parent handed down, and however the C library
// is told to take memory, add waits at its prompt with no mapping both
// writable and executable, and no file's pages, heap or stack executable
// but its own code: a 32-bit kernel makes every readable mapping
// executable for a process started with READ_IMPLIES_EXEC, those mapped
// before add clears it too.
TEST(ConfinementTest, AtItsPromptNoWritableMemoryIsExecutable) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here: its mappings are the emulator's, and /proc shows the emulator's";
  }
  if (!ADD_CONFINED) GTEST_SKIP() << "this build does not confine itself";
  // Memory mapped for every allocation, or in huge pages where there are;
  // and the program mended in place, as where it was started afresh and
  // the kernel set the flag again.
  const char* const takings[] = {"", "MALLOC_MMAP_THRESHOLD_=0",
                                 "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0",
                                 "GLIBC_TUNABLES=glibc.malloc.hugetlb=2", "ADD_STARTED_AFRESH=1"};
  // A kernel that sets the flag at every start (on a processor that cannot
  // refuse to run data) set it on this program too.
  const bool set_at_start = (personality(0xffffffff) & READ_IMPLIES_EXEC) != 0;
  const std::string utc = "/usr/share/zoneinfo/Etc/UTC";
  for (const unsigned long personality : {0UL, static_cast<unsigned long>(READ_IMPLIES_EXEC)}) {
    for (const char* taking : takings) {
      SCOPED_TRACE(std::string(personality == 0 ? "as inherited" : "READ_IMPLIES_EXEC") + " " +
                   taking);
      if (set_at_start && std::strstr(taking, "MALLOC") != nullptr) continue;  // said below
      child::Options options;
      options.personality = personality;
      if (*taking != '\0') options.extra_env.emplace_back(taking);
      // Rules read from a file, and their closing rule, UTC0, which the C
      // library takes.
      if (access(utc.c_str(), R_OK) == 0) options.tz = utc;
      AtItsPrompt(options, [](pid_t pid) {
        EXPECT_EQ(WronglyExecutable(pid), std::vector<std::string>{});
        EXPECT_EQ(PersonalityOf(pid) & READ_IMPLIES_EXEC, 0U) << std::hex << PersonalityOf(pid);
      });
    }
  }
  if (set_at_start) {
    GTEST_SKIP() << "this kernel sets READ_IMPLIES_EXEC at every start (a processor that cannot "
                    "refuse to run data): what the C library maps before main stays executable, "
                    "and the rows that map each allocation apart did not run";
  }
}

// Whether the kernel keeps READ_IMPLIES_EXEC across the start of a program
// of this test's own class, and so of add's: seen at the stop of this test
// program started again under ptrace, where the kernel has made its choice.
bool KernelKeepsReadImpliesExec() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int persona = personality(0xffffffff);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || persona == -1 ||
        personality(static_cast<unsigned long>(persona) | READ_IMPLIES_EXEC) == -1) {
      _exit(125);
    }
    char name[] = "probe";
    char* const argv[] = {name, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool kept = WIFSTOPPED(status) && (PersonalityOf(pid) & READ_IMPLIES_EXEC) != 0;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return kept;
}

// Where a filter of its caller's keeps it from clearing READ_IMPLIES_EXEC,
// add runs on to its sum, its memory executable as its parent asked.
TEST(ConfinementTest, APersonalityThatCannotBeClearedStays) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here: its personality is the emulator's";
  }
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  if (!KernelKeepsReadImpliesExec()) {
    GTEST_SKIP() << "this kernel takes READ_IMPLIES_EXEC off every program of this class it "
                    "starts (as x86-64's and arm64's do for 64-bit ones): there is none to clear";
  }
  child::Options options;
  options.personality = READ_IMPLIES_EXEC;
  options.lock_personality = true;
  AtItsPrompt(options, [](pid_t pid) {
    EXPECT_NE(PersonalityOf(pid) & READ_IMPLIES_EXEC, 0U) << "the lock did not hold";
  });
}

// The C library's own names for the structures of this machine's class.
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Addr = ElfW(Addr);

// The part of add's data that the C library makes read-only once it is
// relocated (PT_GNU_RELRO), as add's own program headers give it.
struct Relro {
  std::uintptr_t from = 0;  // where it was linked for, less the header's segment's
  std::uintptr_t size = 0;  // 0: add has none
};
Relro RelroOf(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  Ehdr header{};
  if (bytes.size() < sizeof(header)) return {};
  std::memcpy(&header, bytes.data(), sizeof(header));
  std::vector<Phdr> segments(header.e_phnum);
  if (header.e_phoff + segments.size() * sizeof(Phdr) > bytes.size()) return {};
  std::memcpy(segments.data(), bytes.data() + header.e_phoff, segments.size() * sizeof(Phdr));
  const auto first = std::find_if(segments.begin(), segments.end(), [](const Phdr& segment) {
    return segment.p_type == PT_LOAD && segment.p_offset == 0;
  });
  if (first == segments.end()) return {};
  const Addr linked_at = first->p_vaddr;
  const auto relro = std::find_if(segments.begin(), segments.end(), [](const Phdr& segment) {
    return segment.p_type == PT_GNU_RELRO;
  });
  if (relro == segments.end()) return {};
  return {relro->p_vaddr - linked_at, relro->p_memsz};
}

// Whatever personality its parent handed down, add waits at its prompt
// with its relocated data read-only: the pages that hold it are neither
// left writable by the loader nor made writable again where execute was
// taken off them.
TEST(ConfinementTest, AtItsPromptItsRelocatedDataIsReadOnly) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here: its mappings are the emulator's, and /proc shows the emulator's";
  }
  const Relro relro = RelroOf(ADD_EXECUTABLE);
  if (relro.size == 0) GTEST_SKIP() << "this build links add without read-only relocations";
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const unsigned long personality : {0UL, static_cast<unsigned long>(READ_IMPLIES_EXEC)}) {
    SCOPED_TRACE(personality == 0 ? "as inherited" : "READ_IMPLIES_EXEC");
    child::Options options;
    options.personality = personality;
    AtItsPrompt(options, [&](pid_t pid) {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      const std::string own = std::filesystem::canonical(ADD_EXECUTABLE).string();
      // The whole pages of the part, once the load address is known: where
      // the start of add's file is mapped.
      std::uintptr_t from = 0;
      std::uintptr_t to = 0;
      std::uintptr_t covered = 0;
      bool located = false;
      for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string permissions;
        std::uintptr_t offset = 0;
        std::string device;
        std::string inode;
        std::string path;
        fields >> std::hex >> start >> dash >> end >> permissions >> offset >> device >> inode >>
            path;
        if (path != own) continue;
        if (offset == 0 && !located) {
          located = true;
          from = (start + relro.from) / page * page;
          to = (start + relro.from + relro.size) / page * page;
        }
        if (end <= from || start >= to) continue;
        EXPECT_EQ(permissions.substr(0, 2), "r-") << line;
        covered += std::min(end, to) - std::max(start, from);
      }
      ASSERT_TRUE(located) << "add's file not found mapped";
      ASSERT_GT(to, from) << "no whole page read-only";
      EXPECT_EQ(covered, to - from) << "read-only pages " << std::hex << from << "-" << to
                                    << " not all mapped from add's file";
    });
  }
}

// The filter that add installed last, as it waits at its first prompt,
// read out of it (a tracer's right, which root has), or empty where it
// cannot be.
// Why this process may not read another's seccomp filter, which takes
// CAP_SYS_ADMIN in the first user namespace, or "" where it may: a
// container's root holds its capabilities in a namespace of its own.
std::string WhyNoFilterRead() {
  std::ifstream status("/proc/self/status");
  std::uint64_t effective = 0;
  for (std::string field; status >> field;) {
    if (field == "CapEff:") status >> std::hex >> effective;
  }
  constexpr int kSysAdmin = 21;  // CAP_SYS_ADMIN
  if ((effective >> kSysAdmin & 1U) == 0) {
    return "reading a process's filter needs root (CAP_SYS_ADMIN)";
  }
  std::ifstream uid_map("/proc/self/uid_map");
  std::string inside;
  std::string outside;
  std::string count;
  uid_map >> inside >> outside >> count;
  if (inside != "0" || outside != "0" || count != "4294967295") {
    return "reading a process's filter needs CAP_SYS_ADMIN in the first user namespace, and "
           "this process is in another, as in a container (uid map " +
           inside + " " + outside + " " + count + ")";
  }
  return "";
}

std::vector<sock_filter> FilterOf(pid_t pid) {
  std::vector<sock_filter> program;
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return {};
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && waitpid(pid, &status, 0) == pid) {
    // The kernel counts from the first installed: the newest is the last.
    std::vector<sock_filter> read(4096);
    for (unsigned long at = 0;
         ptrace(PTRACE_SECCOMP_GET_FILTER, pid, at, read.data()) > 0 && at < 64; ++at) {
      program.assign(read.begin(),
                     read.begin() + ptrace(PTRACE_SECCOMP_GET_FILTER, pid, at, nullptr));
    }
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return program;
}

seccomp_data Call(long number, std::initializer_list<std::uint64_t> args) {
  seccomp_data data{};
  data.nr = static_cast<int>(number);
  data.arch = confine::kFilterArchitecture;
  std::copy(args.begin(), args.end(), data.args);
  return data;
}

// The filter that add runs under, read out of it at its prompt, keeps it off
// a file's pages, off the terminal's output queue, and, where close_range
// was refused it and a descriptor its parent left open is still open, off
// every descriptor but its three streams.
TEST(ConfinementTest, AtItsPromptItsFilterKeepsItToItsStreams) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here: qemu's user-mode emulation installs no seccomp filter";
  }
  if (!ADD_CONFINED) GTEST_SKIP() << "this build does not confine itself";
  if (const std::string why = WhyNoFilters(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = WhyNoFilterRead(); !why.empty()) GTEST_SKIP() << why;
#ifdef SYS_mmap2
  constexpr long kMmap = SYS_mmap2;
#else
  constexpr long kMmap = SYS_mmap;
#endif
  constexpr std::uint32_t kAllowed = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | ENOSYS;
  for (const bool refuse_close_range : {false, true}) {
    SCOPED_TRACE(refuse_close_range ? "close_range refused" : "as started");
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);  // left open to the child, as a careless parent might
    child::Options options;
    options.refuse_close_range = refuse_close_range;
    AtItsPrompt(options, [&](pid_t pid) {
      const std::string confinement = Confinement(pid);
      const std::string fds = confinement.substr(confinement.find("fds"));
      const std::vector<sock_filter> program = FilterOf(pid);
      EXPECT_FALSE(program.empty()) << "no filter read: " << std::strerror(errno);
      const auto left = static_cast<std::uint64_t>(inherited[0]);
      const auto left_write = static_cast<std::uint64_t>(inherited[1]);
      const std::string still_open =
          " " + std::to_string(inherited[0]) + " " + std::to_string(inherited[1]);
      if (refuse_close_range) {
        EXPECT_NE(fds.find(still_open), std::string::npos) << fds;
      } else {
        EXPECT_EQ(fds, "fds 0 1 2");
      }
      close(inherited[0]);
      close(inherited[1]);
      const struct {
        const char* what;
        seccomp_data call;
        std::uint32_t want;
      } calls[] = {
          {"a read of its input", Call(SYS_read, {0, 0, 1}), kAllowed},
          // Closed or not, as add cannot know which.
          {"a read of the descriptor left open", Call(SYS_read, {left, 0, 1}), kRefused},
          {"a write to it", Call(SYS_write, {left_write, 0, 1}), kRefused},
          {"anonymous memory",
           Call(kMmap, {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, ~0ULL, 0}),
           kAllowed},
#ifndef __s390x__
          {"a file's pages, shared",
           Call(kMmap, {0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0}), kRefused},
#endif
          {"the discard of typed input", Call(SYS_ioctl, {0, TCFLSH, TCIFLUSH}), kAllowed},
          {"the discard of the output queue", Call(SYS_ioctl, {1, TCFLSH, TCOFLUSH}), kRefused},
      };
      for (const auto& c : calls) EXPECT_EQ(Interpret(program, c.call).action, c.want) << c.what;
    });
  }
}

}  // namespace
