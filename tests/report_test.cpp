// SPDX-License-Identifier: MIT
#include "console/report.h"

#include <gtest/gtest.h>

#include <ctime>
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

}  // namespace
