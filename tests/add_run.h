// SPDX-License-Identifier: MIT
// What the process tests of the built add share: starting it, reading its
// report lines, and waiting until it has reached a state (asleep in a read
// of its standard input, or in poll) by what /proc shows of it.
#ifndef ADD_TESTS_ADD_RUN_H_
#define ADD_TESTS_ADD_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "child.h"

namespace add_run {

#if ADD_COVERAGE
inline constexpr bool kCounting = true;  // add writes out its coverage counts as it ends
#else
inline constexpr bool kCounting = false;
#endif

// Whether add runs through an emulator here.
inline bool Emulated() { return !child::Emulator().empty(); }

// add with the standard descriptors still to be chosen.
child::Options Add();

// add on `in`, both of its outputs caught.
child::Options AddReading(int in);

// A report line without its time stamp, or the line whole, marked, when it
// does not start with one, or with one that names no second of the last
// run of add in the zone `offset` seconds east of UTC (in UTC, every run's
// zone but the time-zone tests').
std::string Unstamped(const std::string& line, long offset = 0);

struct Outputs {
  std::string out;
  std::string err;
  std::string status;
};

// Runs add with `input` as a file on standard input, collecting both outputs.
Outputs RunAdd(const std::string& input, const std::vector<std::string>& args = {},
               const std::string& tz = "UTC0");

// How many reads process `pid` has finished so far, or -1 once it is gone.
long ReadsDone(pid_t pid);

// Waits until process `pid` has finished more than `reads_before` reads and
// sleeps in another read of its standard input: add is waiting for keys.
// Fails where it is stuck elsewhere, or gone.
void AwaitReadingStdin(pid_t pid, long reads_before);

// Waits until process `pid` sleeps in poll, as its system call file names
// the call it is in; fails where it is stuck elsewhere, or gone.
void AwaitBlockedInPoll(pid_t pid);

// Reads from `fd` until `want` has arrived whole, or until process `pid`,
// which writes it, is stuck or gone.
std::string ReadWithin(pid_t pid, int fd, const std::string& want);

}  // namespace add_run

#endif  // ADD_TESTS_ADD_RUN_H_
