// SPDX-License-Identifier: MIT
#include "console/zone.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "console/stream.h"
#include "console/zone_rule.h"

namespace console {
namespace {

// The file as read, in memory of its own size; the rules below point into
// it.
unsigned char* zone_file = nullptr;

// The rules of a TZif file (RFC 8536), where they stand in zone_file: the
// times of change of offset, the type each starts, the types (offset from
// UT, whether daylight saving), and the leap seconds with the correction in
// force from each on.
struct ZoneRules {
  bool loaded = false;
  std::size_t width = 0;  // bytes of a time: 4 in the first version, else 8
  const unsigned char* times = nullptr;
  const unsigned char* indices = nullptr;
  const unsigned char* types = nullptr;
  const unsigned char* leaps = nullptr;
  std::uint32_t time_count = 0;
  std::uint32_t type_count = 0;
  std::uint32_t leap_count = 0;
  bool has_closing_rule = false;
  ClosingRule closing_rule;  // past the last change
} rules;

constexpr std::size_t kTypeBytes = 6;  // offset (4), daylight (1), name (1)

// The signed big-endian number of `bytes` bytes at `at`.
std::int64_t Big(const unsigned char* at, std::size_t bytes) {
  std::uint64_t value = (at[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return static_cast<std::int64_t>(value);
}

std::int64_t TimeOfChange(std::uint32_t i) {
  return Big(rules.times + (i * rules.width), rules.width);
}
std::int64_t LeapTime(std::uint32_t i) {
  return Big(rules.leaps + (i * (rules.width + 4)), rules.width);
}
std::int64_t LeapCorrection(std::uint32_t i) {
  return Big(rules.leaps + (i * (rules.width + 4)) + rules.width, 4);
}
const unsigned char* Type(std::uint32_t i) { return rules.types + (i * kTypeBytes); }

// A header's counts, in the order the file gives them.
struct Counts {
  std::uint64_t ut, standard, leap, time, type, chars;
};
constexpr std::size_t kHeaderBytes = 44;

bool ReadHeader(const unsigned char* at, std::size_t left, Counts& counts) {
  if (left < kHeaderBytes || std::string_view(reinterpret_cast<const char*>(at), 4) != "TZif") {
    return false;
  }
  const auto count = [at](std::size_t n) {
    return static_cast<std::uint64_t>(Big(at + 20 + (4 * n), 4)) & 0xffffffffU;
  };
  counts = {count(0), count(1), count(2), count(3), count(4), count(5)};
  return true;
}

std::uint64_t BlockBytes(const Counts& counts, std::size_t width) {
  return (counts.time * (width + 1)) + (counts.type * kTypeBytes) + counts.chars +
         (counts.leap * (width + 4)) + counts.standard + counts.ut;
}

// Takes the first `size` bytes of zone_file as rules: false where they are
// not well-formed TZif. The second version's block, of 64-bit times, is
// taken where there is one, with the rule that follows it.
bool TakeRules(std::size_t size) {
  const unsigned char* at = zone_file;
  const unsigned char* const end = zone_file + size;
  Counts counts{};
  if (!ReadHeader(at, size, counts)) return false;
  std::size_t width = 4;
  const bool second_version = at[4] >= '2';
  if (second_version) {
    const std::uint64_t first = BlockBytes(counts, width);
    if (first > static_cast<std::uint64_t>(end - at) - kHeaderBytes) return false;
    at += kHeaderBytes + first;
    if (!ReadHeader(at, static_cast<std::size_t>(end - at), counts)) return false;
    width = 8;
  }
  at += kHeaderBytes;
  if (BlockBytes(counts, width) > static_cast<std::uint64_t>(end - at) || counts.type == 0 ||
      counts.chars == 0 || (counts.ut != 0 && counts.ut != counts.type) ||
      (counts.standard != 0 && counts.standard != counts.type)) {
    return false;
  }
  ZoneRules taken;
  taken.width = width;
  taken.time_count = static_cast<std::uint32_t>(counts.time);
  taken.type_count = static_cast<std::uint32_t>(counts.type);
  taken.leap_count = static_cast<std::uint32_t>(counts.leap);
  taken.times = at;
  taken.indices = taken.times + (counts.time * width);
  taken.types = taken.indices + counts.time;
  taken.leaps = taken.types + (counts.type * kTypeBytes) + counts.chars;
  for (std::uint32_t i = 0; i < taken.time_count; ++i) {
    if (taken.indices[i] >= counts.type) return false;
  }
  for (std::uint32_t i = 0; i < taken.type_count; ++i) {
    const unsigned char* type = taken.types + (i * kTypeBytes);
    if (Big(type, 4) == INT32_MIN || type[4] > 1 || type[5] >= counts.chars) return false;
  }
  // The closing rule: "\n", the rule, "\n". Where it is missing, empty or
  // no rule, the type of the last change holds on.
  const auto* rule = at + BlockBytes(counts, width);
  if (second_version && rule < end && *rule == '\n') {
    const auto* const rule_end = std::find(rule + 1, end, '\n');
    taken.has_closing_rule =
        rule_end != end &&
        ReadClosingRule(std::string_view(reinterpret_cast<const char*>(rule + 1),
                                         static_cast<std::size_t>(rule_end - rule - 1)),
                        taken.closing_rule);
  }
  taken.loaded = true;
  rules = taken;
  return true;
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

// Reads the file `path` names into zone_file, where it is a regular file of
// kMostZoneRules bytes at most, and the file opened is the one looked at;
// returns the bytes read, or a number past the most where none are rules.
// The open does not wait (on a FIFO swapped in, or a file whose owner holds
// a lease on it), nor can it take a terminal; a read that would wait is no
// rules. The size looked at is what is read: a file that says it is empty
// (as a pseudo-file does) holds no rules, and what a growing file gains
// meanwhile is left.
std::size_t ReadZoneFile(const char* path) {
  constexpr std::size_t kNone = kMostZoneRules + 1;
  struct stat named = {};
  if (stat(path, &named) != 0 || !S_ISREG(named.st_mode) || named.st_size <= 0 ||
      static_cast<std::uintmax_t>(named.st_size) > kMostZoneRules) {
    return kNone;
  }
  const auto size = static_cast<std::size_t>(named.st_size);
  std::free(zone_file);
  zone_file = static_cast<unsigned char*>(std::malloc(size));
  if (zone_file == nullptr) return kNone;
  const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return kNone;
  struct stat opened = {};
  std::size_t total = kNone;
  if (fstat(file, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    for (total = 0; total < size;) {
      const ssize_t got =
          Retried([file, total, size] { return read(file, zone_file + total, size - total); },
                  [] { return EAGAIN; });
      if (got <= 0) {
        total = kNone;  // cut short, or failed
        break;
      }
      total += static_cast<std::size_t>(got);
    }
  }
  close(file);
  return total;
}

// The leap seconds counted by an instant, and whether it is one inserted
// (or more, one after another), as the C library takes them.
struct Leap {
  std::int64_t correction = 0;
  int inserted = 0;
};
Leap LeapAt(std::time_t when) {
  Leap leap;
  std::uint32_t i = rules.leap_count;
  while (i > 0 && when < LeapTime(i - 1)) --i;
  if (i-- == 0) return leap;
  leap.correction = LeapCorrection(i);
  if (when == LeapTime(i) && leap.correction > (i == 0 ? 0 : LeapCorrection(i - 1))) {
    for (leap.inserted = 1; i > 0 && LeapTime(i) == LeapTime(i - 1) + 1 &&
                            LeapCorrection(i) == LeapCorrection(i - 1) + 1;
         --i) {
      ++leap.inserted;
    }
  }
  return leap;
}

// The type in force at `when`, up to the last change: before the first,
// the first type of standard time, or the first of all where every type is
// daylight saving; after it, the last change's.
std::uint32_t TypeAt(std::time_t when) {
  if (rules.time_count == 0 || when < TimeOfChange(0)) {
    std::uint32_t type = 0;
    while (type < rules.type_count && Type(type)[4] != 0) ++type;
    return type == rules.type_count ? 0 : type;
  }
  std::uint32_t lo = 0;  // the last change at or before `when`
  std::uint32_t hi = rules.time_count;
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + ((hi - lo) / 2);
    (when < TimeOfChange(mid) ? hi : lo) = mid;
  }
  return rules.indices[lo];
}

}  // namespace

void LoadZoneRules() {
  // The C library opens whatever the name names, blocking, and reads it;
  // and it opens it again whenever TZ changes. So the rules of a file are
  // read here, once, and the library is left out of them. Where there are
  // none, the library takes TZ as a rule, such as UTC0, or gives UTC, and
  // is pointed at no file of its own: TZDIR goes to a name that can hold
  // none, for it tries a rule as a name under TZDIR first.
  rules = {};
  char file[PATH_MAX];
  const char* const tz = std::getenv("TZ");
  const bool found = ZoneFile(tz, file);
  if (found) {
    const std::size_t size = ReadZoneFile(file);
    if (size <= kMostZoneRules && TakeRules(size)) return;
  }
  const bool named_absolutely = tz == nullptr || (tz[0] == ':' ? tz[1] : tz[0]) == '/';
  static_cast<void>(setenv("TZDIR", "/dev/null", 1));
  // No rules from a file it named: UTC, as the library gives where none can
  // be read, without its trying the name again. A name under TZDIR stays,
  // to be taken as a rule, as the library would.
  if (found && named_absolutely) static_cast<void>(setenv("TZ", ":", 1));
  tzset();
}

bool LocalTime(std::time_t when, std::tm& local) {
  if (!rules.loaded) return localtime_r(&when, &local) != nullptr;
  const Leap leap = LeapAt(when);
  std::int64_t ut = 0;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(when, leap.correction, &ut)) return false;
  if (rules.time_count != 0 && when >= TimeOfChange(rules.time_count - 1) &&
      rules.has_closing_rule) {
    offset = OffsetAt(rules.closing_rule, ut);
  } else {
    offset = Big(Type(TypeAt(when)), 4);
  }
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(ut, offset, &seconds) || !BrokenDown(seconds, local)) return false;
  local.tm_sec += leap.inserted;
  return true;
}

}  // namespace console
