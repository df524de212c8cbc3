// SPDX-License-Identifier: MIT
// The built add's stamps: the local time of the zone it is given, read at
// the line, and the zone's rules read from a regular file alone.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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

// Zone rules come from a regular file alone, or a link to one: a name for
// anything else (standard input, a FIFO with no writer, a directory) stamps
// in UTC at once, and reads nothing of it; a file of rules of one's own,
// named by its path or under TZDIR, is read as any.
TEST(TimeZoneTest, RulesComeFromARegularFileAlone) {
  const std::string kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(kolkata.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << kolkata << " (package tzdata)";
  char made[] = "/tmp/add-zones-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
  std::filesystem::copy_file(kolkata, dir + "/Kolkata");
  std::filesystem::create_symlink(dir + "/Kolkata", dir + "/link");
  constexpr long kIndia = 5 * 3600 + 1800;
  const struct {
    std::string tz;
    std::string tzdir;  // "": not set
    long offset;
  } cases[] = {
      {":/dev/stdin", "", 0},      {dir + "/fifo", "", 0},         {"fifo", dir, 0},
      {":" + dir + "/dir", "", 0}, {dir + "/Kolkata", "", kIndia}, {dir + "/link", "", kIndia},
      {"Kolkata", dir, kIndia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TZ=" + c.tz + (c.tzdir.empty() ? "" : " TZDIR=" + c.tzdir));
    child::Options options = AddReading(child::MemoryFile("1\n2\nrest\n"));
    options.tz = c.tz;
    if (!c.tzdir.empty()) options.extra_env = {"TZDIR=" + c.tzdir};
    EXPECT_EQ(child::WaitWhileProgressing(child::Start(options)), "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err), c.offset), "a + b = 3\n");
    EXPECT_EQ(lseek(options.in, 0, SEEK_CUR), 4) << "the rest of the input was read";
    close(options.in);
    child::CloseOutputs(options);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
