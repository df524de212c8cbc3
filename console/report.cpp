// SPDX-License-Identifier: MIT
#include "console/report.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <iterator>

#include "console/stream.h"

namespace console {
namespace {

pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;

// Appends `value` in decimal, its digits zero-filled to `width` at least.
void AppendZeroFilled(Buffer& line, long long value, int width) {
  char digits[24];
  const unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
  const char* end = std::to_chars(std::begin(digits), std::end(digits), magnitude).ptr;
  if (value < 0) line.Append('-');
  for (auto count = end - digits; count < width; ++count) line.Append('0');
  line.Append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Stamps and writes one line; the caller holds line_lock.
void WriteLine(std::string_view message) {
  // The wall clock itself: time() reads the kernel's coarse copy, which lags
  // by up to a tick and so names the previous second just after a boundary.
  // Its seconds are taken as they are, never rounded.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A clock beyond what the calendar holds leaves the fields at zero.
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  WriteAll(STDERR_FILENO, FormatReportLine(local, message).view());
}

}  // namespace

Buffer FormatReportLine(const std::tm& time, std::string_view message) {
  Buffer line;
  constexpr std::size_t kStampSize = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
  line.Reserve(kStampSize + message.size() + 1);  // and the line feed
  AppendZeroFilled(line, 1900LL + time.tm_year, 4);
  line.Append('/');
  AppendZeroFilled(line, time.tm_mon + 1LL, 2);
  line.Append('/');
  AppendZeroFilled(line, time.tm_mday, 2);
  line.Append(' ');
  AppendZeroFilled(line, time.tm_hour, 2);
  line.Append(':');
  AppendZeroFilled(line, time.tm_min, 2);
  line.Append(':');
  AppendZeroFilled(line, time.tm_sec, 2);
  line.Append(' ');
  line.Append(message);
  if (message.empty() || message.back() != '\n') line.Append('\n');
  return line;
}

void Report(std::string_view message) {
  pthread_mutex_lock(&line_lock);
  WriteLine(message);
  pthread_mutex_unlock(&line_lock);
}

void Fail(std::string_view message) {
  // The lock stays taken: no other line may follow this one.
  pthread_mutex_lock(&line_lock);
  WriteLine(message);
  _exit(1);
}

}  // namespace console
