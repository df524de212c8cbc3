// SPDX-License-Identifier: MIT
// The watch that the process tests wait by: what it takes for a hang, from
// runs of looks such as a loaded machine gives, without any timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using child::Watch;

// What /proc shows of a process at one look.
struct Sample {
  char state;
  int cpu_ticks;  // of user time, where the system time stays
  int reads;      // finished
  int writes;     // finished
  int wake_ups;   // voluntary context switches
};

// Looks alike, `count` of them in a row.
struct Looks {
  Sample sample;
  int count;
};

// The look at which the watch first says stuck, from 1; 0 where it never
// does. Each look is given the three files as /proc writes them.
int FirstStuck(const std::vector<Looks>& runs) {
  Watch watch(0);  // fed by hand: its process is never looked at
  int look = 0;
  for (const Looks& run : runs) {
    const Sample& s = run.sample;
    const std::string stat = "4242 (add) " + std::string(1, s.state) +
                             " 4241 4242 4242 34816 4242 4194560 104 0 0 0 " +
                             std::to_string(s.cpu_ticks) + " 3 0 0 20 0 1 0 96021 1794048 37\n";
    const std::string io = "rchar: 4096\nwchar: 8\nsyscr: " + std::to_string(s.reads) +
                           "\nsyscw: " + std::to_string(s.writes) +
                           "\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 0\n";
    const std::string status = "Name:\tadd\nState:\t" + std::string(1, s.state) +
                               " (sleeping)\nvoluntary_ctxt_switches:\t" +
                               std::to_string(s.wake_ups) + "\nnonvoluntary_ctxt_switches:\t2\n";
    for (int i = 0; i < run.count; ++i) {
      ++look;
      if (watch.Take(stat, io, status)) return look;
    }
  }
  return 0;
}

TEST(WatchTest, OnlyAWaitWithoutProgressIsAHang) {
  constexpr int kStill = Watch::kStillLooks;
  const struct {
    const char* what;
    std::vector<Looks> runs;
    int first_stuck;
  } cases[] = {
      // The first look has nothing before it to be still beside.
      {"asleep, no progress", {{{'S', 0, 5, 1, 3}, kStill + 1}}, kStill + 1},
      {"stopped, no progress", {{{'T', 0, 5, 1, 3}, kStill + 1}}, kStill + 1},
      {"in a disk wait, no progress", {{{'D', 0, 5, 1, 3}, kStill + 1}}, kStill + 1},
      // Starved of the processor on a loaded machine: runnable throughout,
      // its CPU time still.
      {"runnable, starved", {{{'R', 0, 5, 1, 3}, 20 * kStill}}, 0},
      {"runnable between waits",
       {{{'S', 0, 5, 1, 3}, kStill}, {{'R', 0, 5, 1, 3}, 1}, {{'S', 0, 5, 1, 3}, kStill - 1}},
       0},
      // Each kind of progress, just before the count would have run out,
      // starts it again.
      {"a read", {{{'S', 0, 5, 1, 3}, kStill}, {{'S', 0, 6, 1, 3}, kStill}}, 0},
      {"a write", {{{'S', 0, 5, 1, 3}, kStill}, {{'S', 0, 5, 2, 3}, kStill}}, 0},
      {"a wake-up", {{{'S', 0, 5, 1, 3}, kStill}, {{'S', 0, 5, 1, 4}, kStill}}, 0},
      {"CPU time", {{{'S', 0, 5, 1, 3}, kStill}, {{'S', 1, 5, 1, 3}, kStill}}, 0},
      {"progress, then a hang",
       {{{'S', 0, 5, 1, 3}, kStill}, {{'S', 0, 6, 1, 3}, kStill + 1}},
       2 * kStill + 1},
      {"ending (its first thread a zombie)", {{{'Z', 0, 5, 1, 3}, 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstStuck(c.runs), c.first_stuck);
  }
}

}  // namespace
