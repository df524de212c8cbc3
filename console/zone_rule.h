// SPDX-License-Identifier: MIT
// A zone's rule in TZ's own form, such as CET-1CEST,M3.5.0,M10.5.0/3, which
// a file of zone rules closes with for the times past its last change; and
// the calendar the local time is reckoned in.
#ifndef ADD_CONSOLE_ZONE_RULE_H_
#define ADD_CONSOLE_ZONE_RULE_H_

#include <cstdint>
#include <ctime>
#include <string_view>

namespace console {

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
  std::int64_t at = std::int64_t{2} * 3600;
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

// Reads `text` as a closing rule: false where it is none. TZ counts offsets
// west of UT; they are kept east of it, as a file's types are. A zone of
// daylight saving without its days takes those of the United States.
[[nodiscard]] bool ReadClosingRule(std::string_view text, ClosingRule& rule);

// The offset east of UT that `rule` gives at `when`, seconds from the epoch
// in UT, as the C library reckons it: the days of change of the year `when`
// is in, in UT.
std::int64_t OffsetAt(const ClosingRule& rule, std::int64_t when);

// Breaks `seconds` from the epoch, as a local clock reads them, into the
// year, month, day, hour, minute and second of `local` (its other fields
// 0): the proleptic Gregorian calendar, for any year an int holds; false
// past that.
[[nodiscard]] bool BrokenDown(std::int64_t seconds, std::tm& local);

}  // namespace console

#endif  // ADD_CONSOLE_ZONE_RULE_H_
