// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "filter_support.h"

// Runs programs under conditions a test chooses, and tells how they ended or whether they still
// make progress. Start forks and notes the time in `started`; Wait reaps the child, takes that
// note out and leaves the span of the run in `last_run` for LastRun. Watch compares successive
// looks at /proc, and WaitWhileProgressing and AwaitInCall loop on it instead of on a fixed
// deadline. The remaining helpers make, fill and read the descriptors handed to a child. The two
// shared variables have no lock, so Start and Wait belong on one thread at a time.
extern char** environ;

namespace child {
namespace {

// A write of the tests' to a child that has ended is a failed call to
// report, not the end of every test after it: each child's own SIGPIPE is
// set anew (Start).
[[maybe_unused]] const bool kPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Reads errno, so it must come straight after the call that failed. It throws, so the forked child
// in Start uses _exit instead.
[[noreturn]] void Die(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// When each child still to be waited for was started, and the last run.
std::map<pid_t, std::time_t> started;
Window last_run{0, 0};

// Private mounts first, so that nothing mounted here is seen outside; a
// user without the right may still mount in a user namespace of its own.
// "" once in a mount namespace whose mounts are the process's alone, or what
// stood in the way.
std::string EnterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no mount namespace can be made here (unshare: ") + std::strerror(errno) +
           ")";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // A chroot's root that is no mount point of its own cannot be made
    // private (EINVAL), and a mount made there would be seen outside.
    return std::string("the root cannot be made private in a mount namespace here (") +
           std::strerror(errno) +
           (errno == EINVAL ? ": a chroot whose root is no mount point)" : ")");
  }
  return "";
}

}  // namespace

std::string WhyNoPrivateMounts() {
  const Pipe told = MakePipe();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(told.read);
    const std::string why = EnterPrivateMounts();
    const bool written =
        write(told.write, why.data(), why.size()) == static_cast<ssize_t>(why.size());
    _exit(written ? 0 : 125);
  }
  close(told.write);
  const std::string why = Drain(told.read);
  close(told.read);
  const std::string status = Wait(pid);
  if (status != "exit 0") return "the look for a mount namespace ended in " + status;
  return why;
}

// A name with a slash is returned as it is, unchecked; a name found in no directory gives an empty
// string.
std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::time_t WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

Window LastRun() { return last_run; }

// Shifts the time and formats it as UTC, so the test's own TZ plays no part: t = 0 with offset
// 3600 gives "1970/01/01 01:00:00 ", with the space at the end.
std::string StampAt(std::time_t t, long offset) {
  const std::time_t shifted = t + offset;
  std::tm fields{};
  gmtime_r(&shifted, &fields);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &fields);
  return stamp;
}

// `in` stays the caller's to close; the two outputs are new memory files, which CloseOutputs
// closes.
Options Capturing(std::string program, int in) {
  Options options;
  options.program = std::move(program);
  options.in = in;
  options.out = MemoryFile();
  options.err = MemoryFile();
  return options;
}

void CloseOutputs(const Options& options) {
  close(options.out);
  close(options.err);
}

// A variable that is set but empty still wins over the built-in setting, and Start then adds no
// emulator.
std::string Emulator() {
  const char* named = std::getenv("ADD_EMULATOR");
  return named != nullptr ? named : ADD_EMULATOR;
}

pid_t Start(const Options& options) {
  // The built add of a cross build runs through its emulator.
  std::vector<std::string> strings;
  if (options.program == ADD_EXECUTABLE) {
    std::istringstream emulator(Emulator());
    for (std::string word; emulator >> word;) strings.push_back(word);
  }
  const std::size_t prefix = strings.size();
  strings.push_back(options.program);
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  const std::size_t argc = strings.size();
  if (prefix > 0) {
    const std::string emulator = FindOnPath(strings[0]);
    if (!emulator.empty()) strings[0] = emulator;
  }
  // A clean environment, whatever the developer's holds (TZDIR, say, or
  // GLIBC_TUNABLES): the search path, the sanitizers' settings of a
  // sanitized build's test run, the zone, and what the test adds.
  std::vector<std::string> settings = options.extra_env;
  if (!options.tz.empty()) settings.push_back("TZ=" + options.tz);
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(kept);
    bool replaced = false;
    for (const std::string& setting : settings) {
      replaced = replaced || setting.rfind(std::string(kept) + "=", 0) == 0;
    }
    if (value != nullptr && !replaced) strings.push_back(std::string(kept) + "=" + value);
  }
  strings.insert(strings.end(), settings.begin(), settings.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    (i < argc ? argv : envp).push_back(strings[i].data());
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const std::time_t start = WallSeconds();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid > 0) {
    started[pid] = start;
    return pid;
  }

  // In the child only async-signal-safe calls from here on. First lift the
  // three descriptors clear of 0 to 2 so that no dup2 overwrites one still
  // to be placed.
  const int wanted[4] = {options.in, options.out, options.err, options.controlling_terminal};
  int lifted[4];
  for (int i = 0; i < 4; ++i) {
    lifted[i] = wanted[i] == kClosed ? kClosed : fcntl(wanted[i], F_DUPFD_CLOEXEC, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] == kClosed) {
      close(i);
    } else if (dup2(lifted[i], i) < 0) {
      _exit(126);
    }
  }
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  signal(SIGPIPE, options.sigpipe == PipeSignal::kIgnored ? SIG_IGN : SIG_DFL);
  sigprocmask(options.sigpipe == PipeSignal::kBlocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only,
              nullptr);
  for (const int ignored : options.ignored) signal(ignored, SIG_IGN);
  if (options.streams_alone) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != lifted[3]) close(fd);
    }
  }
  if (!options.mounts.empty()) {
    if (!EnterPrivateMounts().empty()) _exit(kNoMount);
    for (const Options::Mount& each : options.mounts) {
      const unsigned long flags = each.type.empty() ? static_cast<unsigned long>(MS_BIND) : 0UL;
      if (mount(each.source.c_str(), each.target.c_str(),
                each.type.empty() ? nullptr : each.type.c_str(), flags, nullptr) != 0) {
        _exit(kNoMount);
      }
    }
  }
  for (const auto& [resource, value] : options.limits) {
    const rlimit limit{value, value};
    if (setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) _exit(125);
  }
  if (lifted[3] != kClosed) {
    if (setsid() < 0 || ioctl(lifted[3], TIOCSCTTY, 0) != 0) _exit(125);
    if (options.background) {
      const pid_t job = fork();
      if (job < 0) _exit(125);
      if (job > 0) {
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) < 0) {
          if (errno != EINTR) _exit(125);
        }
        if (WIFSTOPPED(status)) {
          kill(job, SIGKILL);
          _exit(200 + WSTOPSIG(status));
        }
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
      }
      if (setpgid(0, 0) != 0) _exit(125);
    }
  }
  if (options.landlock_domains > 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
  for (int domain = 0; domain < options.landlock_domains; ++domain) {
    const std::uint64_t make_char = 1U << 6;  // LANDLOCK_ACCESS_FS_MAKE_CHAR
    const long ruleset = syscall(SYS_landlock_create_ruleset, &make_char, sizeof make_char, 0);
    if (ruleset < 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) _exit(125);
    close(static_cast<int>(ruleset));
  }
  if (options.refuse_close_range && !RefuseCloseRange()) _exit(125);
  if (options.random_pool_unready && !UnreadyRandomPool()) _exit(125);
  if (options.personality != 0) {
    const int persona = personality(0xffffffff);
    if (persona == -1 ||
        personality(static_cast<unsigned long>(persona) | options.personality) == -1) {
      _exit(125);
    }
  }
  if (options.lock_personality &&
      !LockPersonality(static_cast<unsigned long>(personality(0xffffffff)))) {
    _exit(125);
  }
  if (options.first_of_pid_namespace) {
    // A user without the right to make one may still make it in a user
    // namespace of its own.
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      _exit(kNoPidNamespace);
    }
    const pid_t first = fork();
    if (first < 0) _exit(kNoPidNamespace);
    if (first > 0) {
      for (const int fd : {0, 1, 2}) close(fd);
      for (const int fd : lifted) close(fd);
      int status = 0;
      while (waitpid(first, &status, 0) < 0) {
        if (errno != EINTR) _exit(125);
      }
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_UNBLOCK, &all, nullptr);
      signal(WTERMSIG(status), SIG_DFL);
      kill(getpid(), WTERMSIG(status));
      _exit(125);
    }
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Gives "exit N" or "signal N". `usage` may be null, which wait4 accepts.
std::string Wait(pid_t pid, rusage* usage) {
  int status = 0;
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  const auto start = started.find(pid);
  // A child that Start did not record gets a window opening at 0. The closing time is read after
  // the child is reaped, so no stamp of its own falls later.
  last_run = {start == started.end() ? 0 : start->second, WallSeconds()};
  if (start != started.end()) started.erase(start);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

Watch::Watch(pid_t pid) : proc_("/proc/" + std::to_string(pid)) {}

bool Watch::Stuck() {
  usleep(10'000);
  const auto text = [this](const char* name) {
    std::ifstream file(proc_ + name);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  return Take(text("/stat"), text("/io"), text("/status"));
}

bool Watch::Take(const std::string& stat, const std::string& io, const std::string& status) {
  gone_ = true;
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return true;
  // Past the name in parentheses: the state, then fields 4 on; CPU time is
  // fields 14 and 15.
  std::istringstream fields(stat.substr(name_end + 2));
  std::vector<std::string> field((std::istream_iterator<std::string>(fields)),
                                 std::istream_iterator<std::string>());
  if (field.size() < 13 || field[0] == "Z" || field[0] == "X") return true;
  gone_ = false;
  std::string now = field[11] + " " + field[12];
  std::istringstream io_fields(io);
  for (std::string name, value; io_fields >> name >> value;) {
    if (name == "syscr:" || name == "syscw:") now += " " + value;
  }
  std::istringstream status_fields(status);
  for (std::string name, value; status_fields >> name;) {
    if (name == "voluntary_ctxt_switches:" && status_fields >> value) now += " " + value;
  }
  // A runnable process waits for the processor alone, however long a
  // loaded machine keeps it waiting.
  still_ = field[0] != "R" && now == last_ ? still_ + 1 : 0;
  last_ = now;
  return still_ >= kStillLooks;
}

std::string WaitWhileProgressing(pid_t pid) {
  const auto ended = [pid] {
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by Wait, which needs its status. While it still
    // runs, si_pid stays 0.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) Die("waitid");
    }
    return info.si_pid == pid;
  };
  Watch watch(pid);
  while (!ended()) {
    // (A child that is ending, or ended since the look before, is not
    // stuck: it is gone, or soon will be.)
    if (watch.Stuck() && !watch.gone() && !ended()) {
      kill(pid, SIGKILL);
      return "hung, then " + Wait(pid);
    }
  }
  return Wait(pid);
}

// Returns the number that matched or, once the process is stuck or gone, the last one seen, so the
// caller must compare. The numbers are matched as text.
std::string AwaitInCall(pid_t pid, const std::vector<std::string>& numbers) {
  const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
  Watch watch(pid);
  std::string number;
  do {
    std::ifstream syscall(file);
    // A file that cannot be opened leaves the string untouched, so without this the number of the
    // previous look would be returned.
    number.clear();
    syscall >> number;
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return number;
  } while (!watch.Stuck());
  return number;
}

rlim_t DataOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    rlim_t kib = 0;
    // The kernel counts in KiB: 132 becomes 135168 bytes. A process that is gone gives 0.
    if (field == "VmData:" && status >> kib) return kib << 10;
  }
  return 0;
}

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec keeps a started program from holding a stray write end, which would keep the
  // reader from seeing end of file.
  if (pipe2(fds, O_CLOEXEC) < 0) Die("pipe2");
  return {fds[0], fds[1]};
}

int MemoryFile(std::string_view contents) {
  const int fd = memfd_create("add-test", MFD_CLOEXEC);
  if (fd < 0) Die("memfd_create");
  WriteFully(fd, contents);
  // Writing moved the offset to the end, and a child shares that offset through its copy, so
  // without the rewind it would read nothing.
  if (lseek(fd, 0, SEEK_SET) < 0) Die("lseek");
  return fd;
}

std::string Contents(int fd) {
  std::string contents;
  char buffer[4096];
  for (;;) {
    // pread leaves the shared offset alone, so looking at the file disturbs neither a writer nor a
    // later reader.
    const ssize_t count = pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Die("pread");
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

// For pipes, which cannot be read at an offset: it consumes what it reads and blocks until the
// last write end is closed.
std::string Drain(int fd) {
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Die("read");
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Die("write");
    // A write may take just part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

}  // namespace child
