// SPDX-License-Identifier: MIT
// The stamps' local time from the zone rules read once, held against the C
// library's own localtime_r reading the same file by its name.
#include "console/zone.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A variable of the environment, put back as it was when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedVariable() {
    if (value_) {
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> value_;
};

std::string Fields(const std::optional<std::tm>& time) {
  if (!time) return "no time";
  char text[96];
  std::snprintf(text, sizeof text, "%lld/%02d/%02d %02d:%02d:%02d", time->tm_year + 1900LL,
                time->tm_mon + 1, time->tm_mday, time->tm_hour, time->tm_min, time->tm_sec);
  return text;
}

// The instants to compare in a zone: a sample every 13 days and a few hours
// from 1900 to 2045 and in three far years, the second of each change of offset or of daylight
// saving that the C library shows between two samples and the second
// before it, and the far ends of time.
std::vector<std::time_t> Instants() {
  std::vector<std::time_t> instants = {
      INT64_MIN,     INT64_MIN / 2, -(std::time_t{1} << 59), -67768040609740800, 67767976233532799,
      INT64_MAX / 2, INT64_MAX};
  for (std::time_t t = -2208988800; t < 2366755200; t += (13 * 86400) + 3 * 3600 + 7) {
    instants.push_back(t);
  }
  // Years far past every zone's last change, leap years of centuries and
  // not among them (2100 is none, 2400 one).
  for (const std::time_t year_start : {4102444800LL, 7258118400LL, 13569465600LL}) {
    for (std::time_t t = year_start - 86400; t < year_start + (367 * 86400);
         t += (13 * 86400) + 5 * 3600 + 11) {
      instants.push_back(t);
    }
  }
  return instants;
}

std::optional<std::tm> Library(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return std::nullopt;
  return local;
}

// Compares LocalTime with the library's localtime_r for the file `path`:
// at every instant given, and at every change the library shows between
// two consecutive ones, found to its second. Returns the first difference.
std::string Differences(const std::string& path, const std::vector<std::time_t>& given) {
  // The library reads a file again only for a TZ it did not have last.
  setenv("TZ", "UTC0", 1);
  tzset();
  setenv("TZ", path.c_str(), 1);
  // Nor a rule's of another file: a closing rule with daylight saving but
  // not its days would take those of posixrules under TZDIR.
  setenv("TZDIR", "/dev/null", 1);
  tzset();
  std::vector<std::time_t> instants = given;
  for (std::size_t i = 0; i + 1 < given.size(); ++i) {
    std::time_t lo = given[i];
    std::time_t hi = given[i + 1];
    const auto before = Library(lo);
    const auto after = Library(hi);
    std::time_t apart = 0;
    if (hi <= lo || __builtin_sub_overflow(hi, lo, &apart) || apart > 60 * 86400 || !before ||
        !after || (before->tm_gmtoff == after->tm_gmtoff && before->tm_isdst == after->tm_isdst)) {
      continue;
    }
    while (hi - lo > 1) {
      const std::time_t mid = lo + ((hi - lo) / 2);
      const auto at = Library(mid);
      (at->tm_gmtoff == before->tm_gmtoff && at->tm_isdst == before->tm_isdst ? lo : hi) = mid;
    }
    instants.push_back(lo);
    instants.push_back(hi);
  }
  std::vector<std::string> expected(instants.size());
  std::ranges::transform(instants, expected.begin(),
                         [](std::time_t when) { return Fields(Library(when)); });
  console::LoadZoneRules();
  for (std::size_t i = 0; i < instants.size(); ++i) {
    std::tm local{};
    const std::string got = Fields(
        console::LocalTime(instants[i], local) ? std::optional<std::tm>(local) : std::nullopt);
    if (got != expected[i]) {
      return path + " at " + std::to_string(instants[i]) + ": " + got + ", the C library " +
             expected[i];
    }
  }
  return "";
}

std::string Contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every zone tzdata installs gives the time the C library gives from the
// same file, across its changes and at the far ends of time.
TEST(ZoneTest, EveryInstalledZoneIsTheLibrarysLocalTime) {
  const SavedVariable tz("TZ");
  const SavedVariable tzdir("TZDIR");
  const std::filesystem::path zones = "/usr/share/zoneinfo";
  if (!std::filesystem::is_directory(zones)) GTEST_SKIP() << "no " << zones << " (package tzdata)";
  const std::vector<std::time_t> instants = Instants();
  std::set<std::string> compared;  // each zone once, by its rules: many have several names
  for (const auto& entry : std::filesystem::recursive_directory_iterator(zones)) {
    const std::string name = entry.path().lexically_relative(zones).string();
    // right/ holds the same zones with leap seconds: the next test's.
    if (!entry.is_regular_file() || name.rfind("right/", 0) == 0) continue;
    const std::string rules = Contents(entry.path());
    if (rules.rfind("TZif", 0) != 0 || !compared.insert(rules).second) continue;
    const std::string difference = Differences(entry.path().string(), instants);
    ASSERT_EQ(difference, "");
  }
  EXPECT_GT(compared.size(), 300U) << "too few zone files read";
}

// A zone that counts leap seconds gives the library's time around each of
// them, its second 60 included.
TEST(ZoneTest, LeapSecondsAreTheLibrarys) {
  const SavedVariable tz("TZ");
  const SavedVariable tzdir("TZDIR");
  std::vector<std::time_t> instants;
  // Around each end of June and of December where one may be inserted, in
  // the counting of such a zone, which runs up to 27 seconds ahead.
  for (int year = 1972; year <= 2017; ++year) {
    for (const int month : {0, 6}) {
      std::tm start{};
      start.tm_year = year - 1900;
      start.tm_mon = month;
      start.tm_mday = 1;
      const std::time_t at = timegm(&start);
      for (std::time_t t = at - 5; t < at + 32; ++t) instants.push_back(t);
    }
  }
  bool any = false;
  for (const char* zone : {"right/UTC", "right/Europe/Paris", "right/America/New_York"}) {
    const std::string path = std::string("/usr/share/zoneinfo/") + zone;
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) continue;
    any = true;
    EXPECT_EQ(Differences(path, instants), "");
  }
  if (!any) GTEST_SKIP() << "no zones with leap seconds here (package tzdata-legacy)";
}

// A TZif file: `version` ('\0' for the first, whose times are 32-bit), the
// changes with their types, the types as offset and daylight saving, and
// the closing rule after the second version's block.
struct Crafted {
  const char* name;
  char version;
  std::vector<std::pair<std::int64_t, unsigned char>> changes;
  std::vector<std::pair<std::int32_t, bool>> types;
  std::string closing_rule;
};

std::string Big(std::uint64_t value, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
  return out;
}

std::string Bytes(const Crafted& crafted) {
  const auto block = [&](int width) {
    std::string header = std::string("TZif") + crafted.version + std::string(15, '\0');
    header += Big(0, 4) + Big(0, 4) + Big(0, 4) + Big(crafted.changes.size(), 4) +
              Big(crafted.types.size(), 4) + Big(4, 4);
    for (const auto& change : crafted.changes) {
      header += Big(static_cast<std::uint64_t>(change.first), width);
    }
    for (const auto& change : crafted.changes) header += static_cast<char>(change.second);
    for (const auto& type : crafted.types) {
      header +=
          Big(static_cast<std::uint32_t>(type.first), 4) + static_cast<char>(type.second) + '\0';
    }
    return header + std::string("ZZZ\0", 4);
  };
  if (crafted.version == '\0') return block(4);
  return block(4) + block(8) + "\n" + crafted.closing_rule + "\n";
}

// Files of rules made for what tzdata's own do not show: a first type of
// daylight saving, a closing rule at odds with the last change, the first
// version alone, and files the library will not take.
TEST(ZoneTest, MadeFilesAreTheLibrarysLocalTime) {
  const SavedVariable tz("TZ");
  const SavedVariable tzdir("TZDIR");
  constexpr std::int64_t kChange = 1000000000;  // 2001
  const Crafted files[] = {
      {"daylight first", '2', {{kChange, 1}}, {{7200, true}, {3600, false}}, ""},
      {"all daylight", '2', {{kChange, 1}}, {{7200, true}, {10800, true}}, ""},
      {"closing rule at odds", '2', {{kChange, 1}}, {{0, false}, {19800, false}}, "<+01>-1"},
      {"no closing rule",
       '2',
       {{kChange, 1}, {kChange + 86400, 0}},
       {{0, false}, {3600, false}},
       ""},
      {"first version",
       '\0',
       {{kChange, 1}, {kChange + 86400, 0}},
       {{-3600, false}, {3600, true}},
       ""},
      {"no changes", '2', {}, {{-36000, false}}, "<-10>10"},
      {"a type past the last", '2', {{kChange, 2}}, {{0, false}, {3600, false}}, "<+01>-1"},
      // Closing rules of each form TZ takes.
      {"south of the equator",
       '2',
       {{kChange, 0}},
       {{37800, false}},
       "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
      {"days counted without February 29",
       '2',
       {{kChange, 0}},
       {{-18000, false}},
       "EST5EDT,J60/1:30,J300"},
      {"days counted with it", '2', {{kChange, 0}}, {{-18000, false}}, "EST5EDT,59/3,299/0:30:15"},
      {"times past a day",
       '2',
       {{kChange, 0}},
       {{-10800, false}},
       "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},
      {"times of a week", '2', {{kChange, 0}}, {{3600, false}}, "XXX-1YYY,M3.1.0/167,M10.1.6/-100"},
      {"daylight two hours ahead", '2', {{kChange, 0}}, {{0, false}}, "AAA0BBB-2,M3.5.0/1,M10.5.0"},
      {"the fifth week", '2', {{kChange, 0}}, {{0, false}}, "AAA+0:30:30BBB,M2.5.1,M11.5.3"},
  };
  std::vector<std::time_t> instants = Instants();
  for (std::time_t t = kChange - 2; t < kChange + 86400 + 2; t += 3600) instants.push_back(t);
  instants.push_back(kChange + 86400 - 1);
  instants.push_back(kChange + 86400);
  char made[] = "/tmp/add-zone-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  for (const Crafted& crafted : files) {
    SCOPED_TRACE(crafted.name);
    const std::string path = std::string(made) + "/rules";
    std::ofstream(path, std::ios::binary) << Bytes(crafted);
    EXPECT_EQ(Differences(path, instants), "");
  }
  std::filesystem::remove_all(made);
}

// The local time at `when` by the rules of a file of `bytes`, as LoadZoneRules
// reads it, and LocalTime breaks it down.
std::string LocalTimeBy(const std::string& bytes, std::time_t when) {
  const SavedVariable tz("TZ");
  const SavedVariable tzdir("TZDIR");
  char made[] = "/tmp/add-zone-XXXXXX";
  if (mkdtemp(made) == nullptr) return "no directory made";
  const std::string path = std::string(made) + "/rules";
  std::ofstream(path, std::ios::binary) << bytes;
  setenv("TZ", path.c_str(), 1);
  console::LoadZoneRules();
  std::tm local{};
  const bool broken_down = console::LocalTime(when, local);
  std::filesystem::remove_all(made);
  return Fields(broken_down ? std::optional<std::tm>(local) : std::nullopt);
}

// A file that is not well-formed TZif holds no rules, and the stamps are in
// UTC: one with no types (on which the library's own reading of the file
// crashes), one cut short, and one whose counts run past its end.
TEST(ZoneTest, MalformedFilesAreNoRules) {
  const std::string whole = Bytes({"", '2', {{0, 0}}, {{19800, false}}, "<+0530>-5:30"});
  const std::string files[] = {
      Bytes({"", '2', {}, {}, "<+01>-1"}),
      whole.substr(0, whole.size() / 2),
      whole.substr(0, 44 + 4),
  };
  for (const std::string& bytes : files) {
    EXPECT_EQ(LocalTimeBy(bytes, 86400 * 365), "1971/01/01 00:00:00") << bytes.size() << " bytes";
  }
}

// A closing rule of daylight saving without its days takes those of the
// United States, second Sunday of March to first Sunday of November, at
// 2:00 local time, where the C library would look for them in another file
// (posixrules).
TEST(ZoneTest, DaylightWithoutItsDaysTakesThoseOfTheUnitedStates) {
  const std::string bytes = Bytes({"", '2', {{0, 0}}, {{-10800, false}}, "AAA3BBB"});
  // 2030: March 10 and November 3 are the Sundays.
  const struct {
    std::time_t when;
    const char* local;
  } instants[] = {
      {1899349200 - 1, "2030/03/10 01:59:59"},
      {1899349200, "2030/03/10 03:00:00"},
      {1919908800 - 1, "2030/11/03 01:59:59"},
      {1919908800, "2030/11/03 01:00:00"},
  };
  for (const auto& instant : instants) {
    EXPECT_EQ(LocalTimeBy(bytes, instant.when), instant.local) << instant.when;
  }
}

// A closing rule that is none (a name, as the library would take one that
// starts with ':' or '/', or a rule cut short or out of range) leaves the
// last change's type to hold on.
TEST(ZoneTest, AClosingRuleThatIsNoRuleIsNone) {
  for (const char* rule : {":/dev/tty", "/dev/tty", ":UTC", "AB0", "ABC", "ABC25", "<AB>0",
                           "ABC-1DEF,M13.1.0,M1.1.0", "ABC-1DEF,M3.0.0,M10.1.0", "ABC-1DEF,J0,J365",
                           "ABC-1DEF,M3.5.0", "ABC-1DEF,M3.5.0/168,M10.5.0", "ABC-1:60",
                           "ABC-1DEF,366,1", "ABC-1DEF,M3.5.7,M10.5.0", "ABC-1 "}) {
    EXPECT_EQ(LocalTimeBy(Bytes({"", '2', {{0, 0}}, {{19800, false}}, rule}), 86400 * 365 * 40),
              "2009/12/22 05:30:00")
        << rule;
  }
}

}  // namespace
