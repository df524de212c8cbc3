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

namespace console {
namespace {

// The file as read, in memory of its own size; the rules below point into
// it.
unsigned char* zone_file = nullptr;

// A day of change of a closing rule, as TZ writes it: Jn, the nth day of
// the year counting no February 29 (1 to 365); n, counting it (0 to 365);
// or Mm.w.d, day d (0 Sunday) of week w (5 the last) of month m. Then the
// local time of day it happens at, in seconds.
struct DayOfChange {
  char kind = 'M';  // 'J', 'n' or 'M'
  int number = 0;   // of a 'J' or an 'n'
  int month = 0;
  int week = 0;
  int weekday = 0;
  std::int64_t at = 2 * 3600;
};

// The rule a TZif file closes with, for the times past its last change, in
// TZ's own form: a zone of standard time, and maybe one of daylight saving
// with the days it starts and ends.
struct ClosingRule {
  std::int64_t standard = 0;  // offsets east of UT, in seconds
  std::int64_t daylight = 0;
  bool has_daylight = false;
  DayOfChange start;
  DayOfChange end;
};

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

// Reads TZ's form of a closing rule, one part at a time; each part returns
// false where the text does not have it.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}
  [[nodiscard]] bool AtEnd() const { return at_ == text_.size(); }
  bool Take(char c) {
    if (AtEnd() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  [[nodiscard]] bool Next(bool (*is)(char)) const { return !AtEnd() && is(text_[at_]); }

  // A zone's name: three letters or more, or <...> of letters, digits and
  // signs, three or more.
  bool Name() {
    std::size_t length = 0;
    if (Take('<')) {
      for (; Next([](char c) { return IsAlphanumeric(c) || c == '+' || c == '-'; }); ++at_)
        ++length;
      return Take('>') && length >= 3;
    }
    for (; Next(IsLetter); ++at_) ++length;
    return length >= 3;
  }
  // [+-]hh[:mm[:ss]], in seconds, hours up to `most_hours`.
  bool Time(int most_hours, std::int64_t& seconds) {
    const bool negative = Take('-');
    if (!negative) Take('+');
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t secs = 0;
    if (!Number(0, most_hours, hours)) return false;
    if (Take(':') && (!Number(0, 59, minutes) || (Take(':') && !Number(0, 59, secs)))) {
      return false;
    }
    seconds = (negative ? -1 : 1) * ((hours * 3600) + (minutes * 60) + secs);
    return true;
  }
  bool Day(DayOfChange& day) {
    std::int64_t value = 0;
    if (Take('J')) {
      day.kind = 'J';
      if (!Number(1, 365, value)) return false;
      day.number = static_cast<int>(value);
    } else if (Take('M')) {
      std::int64_t week = 0;
      std::int64_t weekday = 0;
      if (!Number(1, 12, value) || !Take('.') || !Number(1, 5, week) || !Take('.') ||
          !Number(0, 6, weekday)) {
        return false;
      }
      day = {'M', 0, static_cast<int>(value), static_cast<int>(week), static_cast<int>(weekday)};
    } else {
      day.kind = 'n';
      if (!Number(0, 365, value)) return false;
      day.number = static_cast<int>(value);
    }
    // The time of day, up to a week either way.
    return !Take('/') || Time(167, day.at);
  }

  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlphanumeric(char c) { return IsLetter(c) || IsDigit(c); }

 private:
  bool Number(std::int64_t least, std::int64_t most, std::int64_t& value) {
    if (!Next(IsDigit)) return false;
    value = 0;
    for (; Next(IsDigit); ++at_) {
      value = (value * 10) + (text_[at_] - '0');
      if (value > most) return false;
    }
    return value >= least;
  }
  std::string_view text_;
  std::size_t at_ = 0;
};

// Reads `text` as a closing rule: false where it is none. TZ counts offsets
// west of UT; they are kept east of it, as the types are. A zone of
// daylight saving without its days takes those of the United States.
bool ReadClosingRule(std::string_view text, ClosingRule& rule) {
  RuleReader reader(text);
  std::int64_t west = 0;
  if (!reader.Name() || !reader.Time(24, west)) return false;
  rule = {};
  rule.standard = -west;
  if (reader.AtEnd()) return true;
  if (!reader.Name()) return false;
  rule.has_daylight = true;
  rule.daylight = rule.standard + 3600;
  if (reader.Next([](char c) { return RuleReader::IsDigit(c) || c == '+' || c == '-'; })) {
    if (!reader.Time(24, west)) return false;
    rule.daylight = -west;
  }
  if (reader.AtEnd()) {
    rule.start = {'M', 0, 3, 2, 0};
    rule.end = {'M', 0, 11, 1, 0};
    return true;
  }
  return reader.Take(',') && reader.Day(rule.start) && reader.Take(',') && reader.Day(rule.end) &&
         reader.AtEnd();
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

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar, and back (the algorithms of Howard Hinnant's "chrono-compatible
// low-level date algorithms"), for any year an int64 of seconds reaches.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t of_era = year - (era * 400);
  const std::int64_t of_year = (((153 * (month + (month > 2 ? -3 : 9))) + 2) / 5) + day - 1;
  return (era * 146097) + (of_era * 365) + (of_era / 4) - (of_era / 100) + of_year - 719468;
}

struct Civil {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};
Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t of_era = days - (era * 146097);
  const std::int64_t year_of_era =
      (of_era - (of_era / 1460) + (of_era / 36524) - (of_era / 146096)) / 365;
  const std::int64_t of_year =
      of_era - ((365 * year_of_era) + (year_of_era / 4) - (year_of_era / 100));
  const std::int64_t shifted_month = ((5 * of_year) + 2) / 153;  // from March
  const auto day = static_cast<int>(of_year - (((153 * shifted_month) + 2) / 5) + 1);
  const auto month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {(year_of_era + (era * 400)) + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t kDay = 86400;

std::int64_t DaysOf(std::int64_t seconds) {
  return (seconds >= 0 ? seconds : seconds - (kDay - 1)) / kDay;
}

// Breaks `seconds` from the epoch, as a local clock reads them, into
// `local`; false where the year does not fit tm's int.
bool BrokenDown(std::int64_t seconds, std::tm& local) {
  const std::int64_t days = DaysOf(seconds);
  const Civil date = CivilFromDays(days);
  const std::int64_t of_day = seconds - (days * kDay);
  if (date.year - 1900 < INT_MIN || date.year - 1900 > INT_MAX) return false;
  local = std::tm{};
  local.tm_year = static_cast<int>(date.year - 1900);
  local.tm_mon = date.month - 1;
  local.tm_mday = date.day;
  local.tm_hour = static_cast<int>(of_day / 3600);
  local.tm_min = static_cast<int>(of_day / 60 % 60);
  local.tm_sec = static_cast<int>(of_day % 60);
  return true;
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// When `day` of `year` comes, in seconds from the epoch as the local clock
// of the zone it is reckoned in reads them.
std::int64_t ChangeIn(std::int64_t year, const DayOfChange& day) {
  const std::int64_t new_year = DaysFromCivil(year, 1, 1);
  std::int64_t days = new_year;
  if (day.kind == 'J') {
    days += day.number - 1 + (day.number >= 60 && IsLeapYear(year) ? 1 : 0);
  } else if (day.kind == 'n') {
    days += day.number;
  } else {
    const std::int64_t first = DaysFromCivil(year, day.month, 1);
    const std::int64_t length =
        (day.month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, day.month + 1, 1)) -
        first;
    const std::int64_t first_weekday = ((first % 7) + 11) % 7;  // 1970-01-01 was a Thursday
    std::int64_t of_month = (day.weekday - first_weekday + 7) % 7;
    for (int week = 1; week < day.week && of_month + 7 < length; ++week) of_month += 7;
    days = first + of_month;
  }
  return (days * kDay) + day.at;
}

// The offset the closing rule gives at `when`, seconds from the epoch in
// UT: its days of change are reckoned in the year `when` is in, in UT.
std::int64_t ClosingOffsetAt(std::int64_t when) {
  const ClosingRule& rule = rules.closing_rule;
  if (!rule.has_daylight) return rule.standard;
  const std::int64_t year = CivilFromDays(DaysOf(when)).year;
  const std::int64_t start = ChangeIn(year, rule.start) - rule.standard;
  const std::int64_t end = ChangeIn(year, rule.end) - rule.daylight;
  // South of the equator, daylight saving runs over the new year.
  const bool daylight = start > end ? (when < end || when >= start) : (when >= start && when < end);
  return daylight ? rule.daylight : rule.standard;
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
    offset = ClosingOffsetAt(ut);
  } else {
    offset = Big(Type(TypeAt(when)), 4);
  }
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(ut, offset, &seconds) || !BrokenDown(seconds, local)) return false;
  local.tm_sec += leap.inserted;
  return true;
}

}  // namespace console
