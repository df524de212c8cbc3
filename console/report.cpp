// SPDX-License-Identifier: MIT
#include "console/report.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>

#include "console/coverage.h"
#include "console/stream.h"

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
  if (localtime_r(&now.tv_sec, &local) == nullptr) {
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

// Copies `text` to `out`, as much of it as fits before `end`; returns the
// end of what was copied, or nullptr where it did not all fit.
char* Copy(char* out, const char* end, const char* text) {
  for (; *text != '\0'; ++text) {
    if (out == end) return nullptr;
    *out++ = *text;
  }
  return out;
}

// Writes to `path` the file the C library reads the rules from for `tz`,
// the value of TZ (nullptr where unset), as glibc's tzset finds it; false
// where it reads none, or where the name is longer than a path can be
// (then it opens none either).
bool ZoneFile(const char* tz, char (&path)[PATH_MAX]) {
  const char* dir = "";
  if (tz == nullptr) {
    tz = "/etc/localtime";
  } else {
    if (*tz == '\0') tz = "Universal";
    if (*tz == ':') ++tz;  // "implementation-defined", and glibc's is the same
    if (*tz == '\0') return false;
    if (*tz != '/') {
      dir = std::getenv("TZDIR");
      if (dir == nullptr || *dir == '\0') dir = "/usr/share/zoneinfo";
    }
  }
  const char* const end = std::end(path) - 1;  // the last byte for the NUL
  char* out = Copy(path, end, dir);
  if (out != nullptr && *dir != '\0') out = Copy(out, end, "/");
  if (out != nullptr) out = Copy(out, end, tz);
  if (out == nullptr) return false;
  *out = '\0';
  return true;
}

// The most a file of zone rules holds: over sixteen times the largest that
// tzdata ships (3,940 bytes), and room for thousands of changes of offset
// more than any zone has. A longer file is no rules, and is not read to
// its end: a sparse file of gigabytes would hold the run before its first
// prompt.
constexpr std::size_t kMostZoneRules = std::size_t{64} * 1024;

// Writes to `own` the /proc name of the file `named` (opened as a path
// alone) and tells whether it holds zone rules that read without waiting:
// a regular file of kMostZoneRules bytes at most that starts as rules do
// and reads to its end without blocking. False where /proc cannot reopen
// it (not mounted, or no descriptor left under the limit). What is read
// goes to `scratch`, so that the start, where the stack may be small,
// takes no more of it.
bool ReadsAsZoneRules(int named, char (&own)[sizeof "/proc/self/fd/" + 10],
                      char (&scratch)[PATH_MAX]) {
  struct stat status = {};
  if (fstat(named, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > kMostZoneRules) {
    return false;
  }
  char* out = Copy(own, std::end(own) - 1, "/proc/self/fd/");
  out = std::to_chars(out, std::end(own) - 1, named).ptr;
  *out = '\0';
  const int rules = open(own, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (rules < 0) return false;
  // Read to its end: a read that would wait (or fails), a first read that
  // does not start with the magic, or more than the most (from a file whose
  // size said less, as a pseudo-file's or a growing file's may) is no rules.
  std::size_t total = 0;
  bool is_rules = false;
  for (;;) {
    const ssize_t got = Retried([rules, &scratch] { return read(rules, scratch, sizeof scratch); },
                                [] { return EAGAIN; });
    if (got == 0) break;
    if (got < 0 ||
        (total == 0 &&
         !std::string_view(scratch, static_cast<std::size_t>(got)).starts_with("TZif"))) {
      is_rules = false;
      break;
    }
    total += static_cast<std::size_t>(got);
    is_rules = total <= kMostZoneRules;
    if (!is_rules) break;
  }
  close(rules);
  return is_rules;
}

}  // namespace

// The wall clock itself: time() reads the kernel's coarse copy, which lags
// by up to a tick and so names the previous second just after a boundary.
int (*report_clock)(timespec* now) = [](timespec* now) {
  return clock_gettime(CLOCK_REALTIME, now);
};

void LoadZoneRules() {
  // The C library opens whatever the name names, blocking, and reads it to
  // its end: a FIFO without a writer, a terminal or a pseudo-file that
  // waits would hold the run before its first prompt, and /dev/stdin would
  // take the operands; and a name looked at first can be swapped before it
  // is opened. So the name is opened once, as a path alone (no device is
  // opened, nothing waits), and what it opened is looked at. The library is
  // then pointed at that open file through /proc, and at no name that
  // could change: TZDIR goes to a name that can hold no file, for a rule
  // without its dates of change (which would read TZDIR/posixrules).
  char file[PATH_MAX];
  const char* const tz = std::getenv("TZ");
  const bool found = ZoneFile(tz, file);
  static_cast<void>(setenv("TZDIR", "/dev/null", 1));
  const int named = found ? open(file, O_PATH | O_CLOEXEC) : -1;
  char own[sizeof "/proc/self/fd/" + 10];
  // The name is not needed once opened: its room takes what is read.
  if (named >= 0 && ReadsAsZoneRules(named, own, file)) {
    static_cast<void>(setenv("TZ", own, 1));
  } else if (found && (tz == nullptr || (tz[0] == ':' ? tz[1] : tz[0]) == '/')) {
    // No rules: UTC, as the library gives where none can be read, without
    // its trying the name again. A name under TZDIR stays, to be taken as
    // a rule, such as UTC0, as the library would; it opens nothing now.
    static_cast<void>(setenv("TZ", ":", 1));
  }
  tzset();
  if (named >= 0) close(named);
}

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
