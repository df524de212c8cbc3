// SPDX-License-Identifier: MIT
#include "console/zone_rule.h"

#include <limits.h>

#include <cstdint>
#include <ctime>
#include <string_view>

namespace console {
namespace {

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

// The day of `seconds`, and the seconds into it, rounded down.
std::int64_t DaysOf(std::int64_t seconds) {
  return (seconds / kDay) - (seconds % kDay < 0 ? 1 : 0);
}
std::int64_t IntoTheDay(std::int64_t seconds) {
  return (seconds % kDay) + (seconds % kDay < 0 ? kDay : 0);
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

}  // namespace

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

bool BrokenDown(std::int64_t seconds, std::tm& local) {
  const std::int64_t days = DaysOf(seconds);
  const Civil date = CivilFromDays(days);
  const std::int64_t of_day = IntoTheDay(seconds);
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

std::int64_t OffsetAt(const ClosingRule& rule, std::int64_t when) {
  if (!rule.has_daylight) return rule.standard;
  const std::int64_t year = CivilFromDays(DaysOf(when)).year;
  // Years far past any an int holds, whose seconds of change would not fit
  // an int64: no local time is told there.
  if (year > (std::int64_t{1} << 36) || year < -(std::int64_t{1} << 36)) return rule.standard;
  const std::int64_t start = ChangeIn(year, rule.start) - rule.standard;
  const std::int64_t end = ChangeIn(year, rule.end) - rule.daylight;
  // South of the equator, daylight saving runs over the new year.
  const bool daylight = start > end ? (when < end || when >= start) : (when >= start && when < end);
  return daylight ? rule.daylight : rule.standard;
}

}  // namespace console
