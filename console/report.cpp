// SPDX-License-Identifier: MIT
#include "console/report.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <utility>

#include "console/coverage.h"
#include "console/stream.h"
#include "console/zone.h"

namespace console {
namespace {

pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;

using StampText = char[kLongestStamp];
// The stamp goes into the room a message keeps in front.
static_assert(kLongestStamp <= Buffer::kRoomInFront);

// Writes `value` in decimal at `out`, its digits zero-filled to `width` at
// least, and returns the end.
char* ZeroFilled(char* out, long long value, int width) {
  char digits[24] = {};
  const unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
  const char* end = std::to_chars(std::begin(digits), std::end(digits), magnitude).ptr;
  if (value < 0) *out++ = '-';
  for (auto count = end - digits; count < width; ++count) *out++ = '0';
  for (const char* digit = digits; digit != end; ++digit) *out++ = *digit;
  return out;
}

std::string_view Stamp(const std::tm& time, StampText& text) {
  char* out = ZeroFilled(text, 1900LL + time.tm_year, 4);
  *out++ = '/';
  out = ZeroFilled(out, time.tm_mon + 1LL, 2);
  *out++ = '/';
  out = ZeroFilled(out, time.tm_mday, 2);
  *out++ = ' ';
  out = ZeroFilled(out, time.tm_hour, 2);
  *out++ = ':';
  out = ZeroFilled(out, time.tm_min, 2);
  *out++ = ':';
  out = ZeroFilled(out, time.tm_sec, 2);
  *out++ = ' ';
  return {text, static_cast<std::size_t>(out - text)};
}

// Stamps and writes one line; the caller holds line_lock.
void WriteLine(Buffer& message) {
  // Read once, at the line; its seconds are taken as they are, never
  // rounded.
  timespec now{};
  static_cast<void>(report_clock(&now));
  std::tm local{};
  if (!LocalTime(now.tv_sec, local)) {
    // A clock beyond what the calendar holds (a year past an int): the
    // stamp names no date at all, 0000/00/00 00:00:00.
    local = std::tm{};
    local.tm_year = -1900;
    local.tm_mon = -1;
  }
  if (MakeReportLine(local, message)) {
    WriteAll(STDERR_FILENO, message.view());
    return;
  }
  // Only a long message without the room a line needs, and no memory for
  // it, comes here: the same bytes, in three writes.
  StampText stamp;
  WriteAll(STDERR_FILENO, Stamp(local, stamp));
  WriteAll(STDERR_FILENO, message.view());
  if (message.view().empty() || message.view().back() != '\n') WriteAll(STDERR_FILENO, "\n");
}

}  // namespace

// The wall clock itself: time() reads the kernel's coarse copy, which lags
// by up to a tick and so names the previous second just after a boundary.
int (*report_clock)(timespec* now) = [](timespec* now) {
  return clock_gettime(CLOCK_REALTIME, now);
};

bool MakeReportLine(const std::tm& time, Buffer& message) {
  const std::string_view text = message.view();
  const bool ended = !text.empty() && text.back() == '\n';
  StampText stamp;
  // Room behind first, so that nothing has changed where memory is refused.
  if (!ended && !message.Reserve(text.size() + 1)) return false;
  if (!message.Prepend(Stamp(time, stamp))) return false;
  return ended || message.Append('\n');
}

void Report(std::string_view message) { Report(Buffer(message)); }

void Report(Buffer message) {
  pthread_mutex_lock(&line_lock);
  WriteLine(message);
  pthread_mutex_unlock(&line_lock);
}

void Fail(Buffer message) {
  // The lock stays taken: no other line may follow this one.
  pthread_mutex_lock(&line_lock);
  WriteLine(message);
  WriteCoverage();
  _exit(1);
}

}  // namespace console
