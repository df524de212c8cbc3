// SPDX-License-Identifier: MIT
// The built add's stamps: the local time of the zone it is given, read at
// the line, and the zone's rules read from a regular file alone.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "add_run.h"
#include "child.h"

namespace {

using add_run::Add;
using add_run::AddReading;
using add_run::Outputs;
using add_run::RunAdd;
using add_run::Unstamped;
using child::kClosed;

// Sleeps until `past` nanoseconds after the next second boundary and
// returns that second. Early in a second, a stamp from the kernel's coarse
// clock, which lags by up to a tick, names the second before; late in one,
// a rounded stamp names the second after. A late wake-up is tried again, a
// few times.
std::time_t PastASecond(long past) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const timespec until{child::WallSeconds() + 1, past};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    timespec woke{};
    clock_gettime(CLOCK_REALTIME, &woke);
    if (woke.tv_sec == until.tv_sec && woke.tv_nsec < past + 1'000'000) return woke.tv_sec;
  }
  return child::WallSeconds();
}

// The zone TZ gives, from a rule or from a file of rules read before the
// process gives up files, stamps the line; any second of the run will do
// (the stamps' arithmetic is the report test's, through its clock seam).
TEST(TimeZoneTest, StampIsLocalTimeInTheGivenZone) {
  const bool zone_files = access("/usr/share/zoneinfo/Pacific/Honolulu", R_OK) == 0;
  const struct {
    const char* tz;
    long offset;
    bool file;
  } zones[] = {{"UTC0", 0, false},
               {"<+0530>-5:30", 5 * 3600 + 1800, false},
               {"<-10>10", -10 * 3600, false},
               {"/usr/share/zoneinfo/Asia/Kolkata", 5 * 3600 + 1800, true},
               {":Pacific/Honolulu", -10 * 3600, true}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    if (zone.file && !zone_files) continue;  // said below
    const Outputs run = RunAdd("3\n4\n", {}, zone.tz);
    EXPECT_EQ(Unstamped(run.err, zone.offset), "a + b = 7\n");
    EXPECT_EQ(run.out, "a = b = ");
  }
  if (!zone_files) GTEST_SKIP() << "no zone files here (package tzdata): their rows did not run";
}

// The clock is the wall clock itself, read at the line: just past a second,
// a coarse clock (time(), which lags by up to a tick) would still name the
// second before.
TEST(TimeZoneTest, StampIsTheClockAtTheLine) {
  constexpr long kEarly = 200'000;  // ns past a second
  // The run must start and end within the second it names, or its stamp
  // could be the next second's by right; a slow run tries again.
  Outputs run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t second = PastASecond(kEarly);
    run = RunAdd("3\n4\n");
    if (child::LastRun().first == second && child::LastRun().last == second) break;
  }
  EXPECT_EQ(Unstamped(run.err), "a + b = 7\n");
}

// Where the rules of a TZ and TZDIR come from, and what a name for
// anything but a regular file of rules gives: the stamp in UTC at once, with
// nothing of it opened or read (standard input, as a pipe and as a file, a
// FIFO with no writer, a terminal, a directory, a name too long for a path),
// and none of the input taken beyond the operands. A TZ that names nothing,
// or no file of rules, is a rule, as UTC0 is, or UTC.
TEST(TimeZoneTest, RulesComeFromARegularFileOfRulesAlone) {
  const std::string kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(kolkata.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << kolkata << " (package tzdata)";
  char made[] = "/tmp/add-zones-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string fifos = dir + "/fifos";
  ASSERT_EQ(mkdir(fifos.c_str(), 0700), 0);
  for (const std::string& fifo : {dir + "/fifo", fifos + "/Universal", fifos + "/posixrules"}) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
  std::filesystem::copy_file(kolkata, dir + "/Kolkata");
  std::filesystem::copy_file(kolkata, dir + "/Universal");
  std::filesystem::create_symlink(dir + "/Kolkata", dir + "/link");
  std::ofstream(dir + "/text") << "TZ=Asia/Kolkata\n";
  std::ofstream(dir + "/AAA3") << "no rules\n";
  // Rules with no type of time at all, on which the C library's own
  // reading of the file fails an assertion after the second operand.
  const std::string no_types = "TZif2" + std::string(15 + 24, '\0');
  std::ofstream(dir + "/no-types") << no_types << no_types << "\n<+01>-1\n";
  int terminal = -1;
  int device = -1;
  ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
  const std::string terminal_name = ttyname(device);
  for (const int fd : {terminal, device}) ASSERT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  // Whatever is no regular file is never opened: not even without blocking,
  // as a look at what it is might.
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  for (const std::string& never :
       {dir + "/fifo", fifos + "/Universal", fifos + "/posixrules", dir + "/dir", terminal_name}) {
    ASSERT_GE(inotify_add_watch(opens, never.c_str(), IN_OPEN), 0) << never;
  }
  constexpr long kIndia = 5 * 3600 + 1800;
  constexpr const char* kUnset = nullptr;
  enum Input { kFile, kPipe };
  const struct {
    const char* tz;  // nullptr: unset
    const char* tzdir;
    std::string local_time;  // in place of /etc/localtime, where not ""
    Input input;
    long offset;
    rlim_t open_files = 0;  // the limit, where not 0
    bool without_proc = false;
  } cases[] = {
      {":/dev/stdin", kUnset, "", kPipe, 0},
      {":/dev/stdin", kUnset, "", kFile, 0},
      {"/dev/stdin", kUnset, "", kPipe, 0},
      {"FIFO", kUnset, "", kFile, 0},
      {"fifo", "DIR", "", kFile, 0},
      {"TERMINAL", kUnset, "", kFile, 0},
      {":DIR/dir", kUnset, "", kFile, 0},
      {"DIR/text", kUnset, "", kFile, 0},
      {"AAA3", "DIR", "", kFile, -3 * 3600},  // a file of no rules: the name is a rule
      {"DIR/no-types", kUnset, "", kFile, 0},
      {"LONG", kUnset, "", kFile, 0},
      {"DIR/Kolkata", kUnset, "", kFile, kIndia},
      {"DIR/Kolkata", kUnset, "", kFile, kIndia, 4},
      {"DIR/Kolkata", kUnset, "", kFile, 0, 3},             // no descriptor to read it with
      {"DIR/Kolkata", kUnset, "", kFile, kIndia, 0, true},  // /proc is not needed
      {"DIR/link", kUnset, "", kPipe, kIndia},
      {"Kolkata", "DIR", "", kFile, kIndia},
      {"Asia/Kolkata", "", "", kFile, kIndia},  // an empty TZDIR is none
      {"", "DIR", "", kFile, kIndia},           // empty: the zone named Universal
      {"", "FIFOS", "", kFile, 0},
      {"FIFO", "FIFOS", "", kFile, 0},
      {"<+0530>-5:30", "FIFOS", "", kFile, kIndia},  // a rule, not a name
      {"AAA3BBB", "FIFOS", "", kFile, -3 * 3600},    // posixrules never read
      {kUnset, kUnset, dir + "/Kolkata", kPipe, kIndia},
      {kUnset, kUnset, dir + "/fifo", kPipe, 0},
      {kUnset, kUnset, terminal_name, kFile, 0},
  };
  const std::string long_name = "/" + std::string(5000, 'z');
  const std::string no_mounts = child::WhyNoPrivateMounts();
  for (const auto& c : cases) {
    // A placeholder that starts the value, after its colon if any, is
    // replaced.
    const auto Expand = [&](const std::string& value) {
      const std::size_t at = value.rfind(':', 0) == 0 ? 1 : 0;
      for (const auto& [name, path] : {std::pair<std::string, std::string>{"DIR", dir},
                                       {"FIFOS", fifos},
                                       {"FIFO", dir + "/fifo"},
                                       {"TERMINAL", terminal_name},
                                       {"LONG", long_name}}) {
        if (value.compare(at, name.size(), name) == 0 &&
            (value.size() == at + name.size() || value[at + name.size()] == '/')) {
          return value.substr(0, at) + path + value.substr(at + name.size());
        }
      }
      return value;
    };
    // A sanitizer's run time needs descriptors of its own, and /proc, as an
    // emulator does; a coverage build's add loads libraries, and writes its
    // counts to files.
    if ((c.open_files != 0 || c.without_proc) && (ADD_SANITIZED || add_run::kCounting)) continue;
    if ((c.open_files != 0 || c.without_proc) && add_run::Emulated()) continue;
    if ((!c.local_time.empty() || c.without_proc) && !no_mounts.empty()) continue;  // said below
    const std::string tz = c.tz == kUnset ? "(unset)" : Expand(c.tz);
    const std::string tzdir = c.tzdir == kUnset ? "(unset)" : Expand(c.tzdir);
    SCOPED_TRACE("TZ=" + tz.substr(0, 80) + " TZDIR=" + tzdir + " /etc/localtime=" + c.local_time +
                 (c.input == kPipe ? " from a pipe" : "") +
                 (c.open_files != 0 ? " open files " + std::to_string(c.open_files) : "") +
                 (c.without_proc ? " without /proc" : ""));
    const std::string input = "1\n2\nrest\n";
    child::Pipe pipe{kClosed, kClosed};
    int in = kClosed;
    if (c.input == kPipe) {
      pipe = child::MakePipe();
      child::WriteFully(pipe.write, input);
      close(pipe.write);
      in = pipe.read;
    } else {
      in = child::MemoryFile(input);
    }
    child::Options options = AddReading(in);
    options.tz = "";
    if (c.tz != kUnset) options.extra_env.push_back("TZ=" + tz);
    if (c.tzdir != kUnset) options.extra_env.push_back("TZDIR=" + tzdir);
    if (c.open_files != 0) {
      options.limits = {{RLIMIT_NOFILE, c.open_files}};
      options.streams_alone = true;
    }
    if (!c.local_time.empty()) options.mounts = {{c.local_time, "/etc/localtime", ""}};
    if (c.without_proc) options.mounts = {{dir + "/dir", "/proc", ""}};
    const std::string status = child::WaitWhileProgressing(child::Start(options));
    EXPECT_EQ(status, "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err), c.offset), "a + b = 3\n");
    if (c.input == kPipe) {
      EXPECT_EQ(child::Drain(in), "rest\n") << "the rest of the input was read";
    } else {
      EXPECT_EQ(lseek(in, 0, SEEK_CUR), 4) << "the rest of the input was read";
    }
    close(in);
    child::CloseOutputs(options);
  }
  char events[4096];
  EXPECT_EQ(read(opens, events, sizeof events), -1) << "add opened a name for no regular file";
  const int fifo = open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GT(read(opens, events, sizeof events), 0) << "the watch sees no open";
  close(fifo);
  close(opens);
  close(terminal);
  close(device);
  std::filesystem::remove_all(dir);
  if (!no_mounts.empty()) {
    GTEST_SKIP() << no_mounts << ": the rows with /etc/localtime or /proc mounted over did not run";
  }
}

// The name is opened once: swapped between a file of rules and a FIFO as
// the runs go on, it never holds a run before its first prompt (each run
// ends, its stamp the zone's or UTC), where a look at the name followed by
// an open of it would meet the FIFO now and then.
TEST(TimeZoneTest, ANameSwappedForAFifoNeverHoldsARun) {
  const std::string kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(kolkata.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << kolkata << " (package tzdata)";
  char made[] = "/tmp/add-swapped-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string zone = dir + "/zone";
  const std::string rules = dir + "/rules";
  std::filesystem::copy_file(kolkata, rules);
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string next = dir + "/next";
    while (!done) {
      if (mkfifo(next.c_str(), 0600) != 0 || rename(next.c_str(), zone.c_str()) != 0 ||
          link(rules.c_str(), next.c_str()) != 0 || rename(next.c_str(), zone.c_str()) != 0) {
        break;
      }
      ++swaps;
    }
  });
  // Runs go on until each kind of file has been met often (a few dozen
  // runs where the swaps are quick beside a run, as under an emulator),
  // or the runs are many.
  constexpr int kEnough = 25;
  constexpr int kMostRuns = 300;
  int fifos_met = 0;
  int runs = 0;
  for (; runs < kMostRuns && (fifos_met < kEnough || runs - fifos_met < kEnough) && !HasFailure();
       ++runs) {
    child::Options options = AddReading(child::MemoryFile("1\n2\n"));
    options.tz = zone;
    EXPECT_EQ(child::WaitWhileProgressing(child::Start(options)), "exit 0") << "run " << runs;
    const std::string line = child::Contents(options.err);
    if (Unstamped(line, 0) == "a + b = 3\n") ++fifos_met;
    close(options.in);
    child::CloseOutputs(options);
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), runs) << "the name was not swapped as the runs went on";
  EXPECT_GT(fifos_met, 0) << "no run met the FIFO, in " << runs;
  EXPECT_LT(fifos_met, runs) << "no run met the rules, in " << runs;
  std::filesystem::remove_all(dir);
}

// The file of rules is opened once, and never waited on: held under a
// write lease by its owner, whom an open for reading asks to give it up,
// it stamps in UTC at once, while the lease is not yet given up. Free, it
// gives its zone from that one open.
TEST(TimeZoneTest, AZoneFileIsOpenedOnceAndNeverWaitedOn) {
  const std::string kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(kolkata.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << kolkata << " (package tzdata)";
  char made[] = "/tmp/add-leased-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string rules = std::string(made) + "/rules";
  std::filesystem::copy_file(kolkata, rules);
  for (const bool leased : {false, true}) {
    SCOPED_TRACE(leased ? "under a write lease" : "free");
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    int holder = -1;
    if (leased) {
      holder = open(rules.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(holder, 0);
      // The break is asked by a signal that must not end this process.
      ASSERT_EQ(fcntl(holder, F_SETSIG, SIGURG), 0);
      if (fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        const int error = errno;
        close(holder);
        close(opens);
        std::filesystem::remove_all(made);
        GTEST_SKIP() << "no write lease here: " << std::strerror(error);
      }
    }
    // Closes too, so that two opens are never one event.
    ASSERT_GE(inotify_add_watch(opens, rules.c_str(), IN_OPEN | IN_CLOSE), 0);
    child::Options options = AddReading(child::MemoryFile("1\n2\n"));
    options.tz = rules;
    EXPECT_EQ(child::WaitWhileProgressing(child::Start(options)), "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err), leased ? 0 : 5 * 3600 + 1800), "a + b = 3\n");
    int opened = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got = 0; (got = read(opens, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;
           at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        if ((reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0) ++opened;
      }
    }
    EXPECT_EQ(opened, leased ? 0 : 1) << "opens of the file";
    if (leased) {
      // add's open met the lease, which the kernel now asks the holder to
      // give up to a reader, and the run ended without its being given up.
      EXPECT_EQ(fcntl(holder, F_GETLEASE), F_RDLCK) << "no open met the lease";
      close(holder);
    }
    close(options.in);
    child::CloseOutputs(options);
    close(opens);
  }
  std::filesystem::remove_all(made);
}

// A file of rules in TZif's second version, of `changes` changes of offset
// a day apart from 1990 on, between +01 and +05:30, the last to +05:30;
// its closing rule keeps +05:30. Its first block, which readers of the
// second skip, holds one type alone.
std::string ZoneRules(std::uint64_t changes) {
  const auto Big = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      out += static_cast<char>((value >> shift) & 0xff);
    }
    return out;
  };
  // The header: magic, version, 15 bytes unused, then the counts of UT
  // indicators, standard indicators, leap seconds, changes, types, and
  // bytes of names.
  const auto Header = [&](std::uint64_t times, std::uint64_t types, std::uint64_t chars) {
    return "TZif2" + std::string(15, '\0') + Big(0, 4) + Big(0, 4) + Big(0, 4) + Big(times, 4) +
           Big(types, 4) + Big(chars, 4);
  };
  const std::string names("+01\0+0530\0", 10);
  std::string rules = Header(0, 1, 1) + Big(0, 4) + '\0' + '\0' + '\0';
  rules += Header(changes, 2, names.size());
  for (std::uint64_t i = 0; i < changes; ++i) rules += Big(631152000ULL + 86400ULL * i, 8);
  for (std::uint64_t i = 0; i < changes; ++i) rules += static_cast<char>((changes - 1 - i) % 2);
  rules += Big(5 * 3600 + 1800, 4) + '\0' + '\4';  // type 0: +05:30
  rules += Big(3600, 4) + '\0' + '\0';             // type 1: +01
  return rules + names + "\n<+0530>-5:30\n";
}

// The bytes process `pid` has read so far, as /proc/PID/io counts them; -1
// where that cannot be read.
long long BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  long long count = -1;
  while (io >> field && field != "rchar:") {
  }
  io >> count;
  return count;
}

// A file of rules of several pages gives its zone, read to its end; one
// longer than any file of rules (64 KiB), sparse, gives UTC, and is not
// read: what add has read by its first prompt is counted.
TEST(TimeZoneTest, ZoneFilesAreReadToTheirEndWithinTheMost) {
  char made[] = "/tmp/add-long-zone-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  constexpr long long kSparse = 4LL << 30;
  const std::string rules = ZoneRules(1000);
  ASSERT_GT(rules.size(), 2U * 4096) << "the file is no longer than two pages";
  ASSERT_LT(rules.size(), 64U * 1024);
  std::ofstream(dir + "/long") << rules;
  std::ofstream(dir + "/sparse") << rules;
  ASSERT_EQ(truncate((dir + "/sparse").c_str(), kSparse), 0);
  const struct {
    const char* name;
    long offset;
    long long least_read;  // bytes read by the prompt, at least
    long long most_read;   // and at most
  } cases[] = {
      {"long", 5 * 3600 + 1800, static_cast<long long>(rules.size()), kSparse},
      {"sparse", 0, 0, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const child::Pipe input = child::MakePipe();
    child::Options options = AddReading(input.read);
    options.tz = dir + "/" + c.name;
    const pid_t pid = child::Start(options);
    close(input.read);
    add_run::AwaitReadingStdin(pid, -1);
    const long long read_by_prompt = BytesRead(pid);
    child::WriteFully(input.write, "1\n2\n");
    close(input.write);
    EXPECT_EQ(child::WaitWhileProgressing(pid), "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err), c.offset), "a + b = 3\n");
    EXPECT_GE(read_by_prompt, c.least_read);
    EXPECT_LE(read_by_prompt, c.most_read);
    child::CloseOutputs(options);
  }
  std::filesystem::remove_all(dir);
}

// A name for a regular file whose read waits (the kernel's trace pipe, which
// stat calls regular) stamps in UTC at once: what was opened is read without
// waiting, and no rules found there.
TEST(TimeZoneTest, ARegularFileWhoseReadWaitsIsNoRules) {
  char made[] = "/tmp/add-tracefs-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  if (const std::string why = child::WhyNoPrivateMounts(); !why.empty()) {
    rmdir(made);
    GTEST_SKIP() << why << ": no tracefs can be mounted for add alone";
  }
  child::Options options = AddReading(child::MemoryFile("1\n2\n"));
  options.tz = dir + "/trace_pipe";
  options.mounts = {{"tracefs", dir, "tracefs"}};
  const std::string status = child::WaitWhileProgressing(child::Start(options));
  close(options.in);
  const std::string err = child::Contents(options.err);
  child::CloseOutputs(options);
  rmdir(made);
  if (status == "exit " + std::to_string(child::kNoMount)) {
    GTEST_SKIP() << "no tracefs to be mounted here (it needs root, and a kernel with tracing)";
  }
  EXPECT_EQ(status, "exit 0");
  EXPECT_EQ(Unstamped(err), "a + b = 3\n");
}

}  // namespace
