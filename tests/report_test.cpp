// SPDX-License-Identifier: MIT
#include "console/report.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

// The report line that `message` becomes at `time`.
std::string LineFor(const std::tm& time, std::string_view message) {
  console::Buffer line(message);
  EXPECT_TRUE(console::MakeReportLine(time, line));
  return std::string(line.view());
}

struct LineCase {
  std::tm time;
  std::string message;
  std::string line;
};

TEST(MakeReportLineTest, StampsTheMessageAndEndsTheLine) {
  const LineCase cases[] = {
      {At(2026, 5, 5, 9, 7, 3), "a + b = 7", "2026/05/05 09:07:03 a + b = 7\n"},
      {At(1999, 12, 31, 23, 59, 59), "EOF", "1999/12/31 23:59:59 EOF\n"},
      // Short years are zero-filled to four digits, long ones kept whole.
      {At(999, 1, 1, 0, 0, 0), "x", "0999/01/01 00:00:00 x\n"},
      {At(5, 1, 1, 0, 0, 0), "x", "0005/01/01 00:00:00 x\n"},
      {At(12345, 6, 7, 8, 9, 10), "x", "12345/06/07 08:09:10 x\n"},
      {At(-5, 1, 1, 0, 0, 0), "x", "-0005/01/01 00:00:00 x\n"},
      // A line feed is added only where the message lacks one at its end.
      {At(2026, 5, 5, 9, 7, 3), "done\n", "2026/05/05 09:07:03 done\n"},
      {At(2026, 5, 5, 9, 7, 3), "", "2026/05/05 09:07:03 \n"},
      {At(2026, 5, 5, 9, 7, 3), "\n", "2026/05/05 09:07:03 \n"},
      {At(2026, 5, 5, 9, 7, 3), "one\ntwo", "2026/05/05 09:07:03 one\ntwo\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(LineFor(c.time, c.message), c.line);
  }
}

TEST(MakeReportLineTest, KeepsMessageBytesUnchanged) {
  const std::string message("\0\xff%s\t\r", 6);
  EXPECT_EQ(LineFor(At(2026, 1, 2, 3, 4, 5), message), "2026/01/02 03:04:05 " + message + "\n");
}

// Report through the clock's seam: the clock is read once, at the line, in
// the zone TZ names, its seconds truncated, never rounded; a clock beyond
// what the calendar holds gives a stamp that names no date.
class ReportClockTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    console::report_clock = Fake;
    reads = 0;
  }
  void TearDown() override {
    console::report_clock = real_clock_;
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static int Fake(timespec* now) {
    ++reads;
    *now = time;
    return 0;
  }
  // The line Report writes for `message` at `now` in zone `tz`.
  static std::string Reported(const char* tz, timespec now, std::string_view message) {
    setenv("TZ", tz, 1);
    tzset();
    time = now;
    const int saved = dup(STDERR_FILENO);
    const int caught = memfd_create("stderr", MFD_CLOEXEC);
    EXPECT_GE(dup2(caught, STDERR_FILENO), 0);
    console::Report(message);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char line[256] = {};
    const ssize_t count = pread(caught, line, sizeof line, 0);
    close(caught);
    return std::string(line, count > 0 ? static_cast<std::size_t>(count) : 0);
  }

  static inline timespec time{};
  static inline int reads = 0;

 private:
  int (*real_clock_)(timespec*) = console::report_clock;
  std::optional<std::string> saved_tz_;
};

TEST_F(ReportClockTest, StampsTheClockAtTheLineInTheZone) {
  constexpr std::time_t k2026May5At090703 = 1777972023;  // UTC
  constexpr long kLast = 999'999'999;                    // ns: the end of the second
  const struct {
    const char* tz;
    timespec now;
    const char* line;
  } cases[] = {
      {"UTC0", {k2026May5At090703, 0}, "2026/05/05 09:07:03 a + b = 7\n"},
      {"UTC0", {k2026May5At090703, kLast}, "2026/05/05 09:07:03 a + b = 7\n"},
      {"<+0530>-5:30", {k2026May5At090703, kLast}, "2026/05/05 14:37:03 a + b = 7\n"},
      {"<-10>10", {k2026May5At090703, 0}, "2026/05/04 23:07:03 a + b = 7\n"},
      {"UTC0", {0, 0}, "1970/01/01 00:00:00 a + b = 7\n"},
      {"UTC0", {-1, kLast}, "1969/12/31 23:59:59 a + b = 7\n"},
      {"UTC0", {INT64_C(1) << 31, 0}, "2038/01/19 03:14:08 a + b = 7\n"},  // past 32 bits
      {"UTC0", {INT64_MAX, 0}, "0000/00/00 00:00:00 a + b = 7\n"},
      {"<+0530>-5:30", {INT64_MIN, 0}, "0000/00/00 00:00:00 a + b = 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.now.tv_sec));
    const int before = reads;
    EXPECT_EQ(Reported(c.tz, c.now, "a + b = 7"), c.line);
    EXPECT_EQ(reads, before + 1) << "the clock is read once a line";
  }
}

}  // namespace
