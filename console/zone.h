// SPDX-License-Identifier: MIT
// The local time of the stamps: the zone's rules read once, before anything
// is confined, and the clock broken down by them.
#ifndef ADD_CONSOLE_ZONE_H_
#define ADD_CONSOLE_ZONE_H_

#include <cstddef>
#include <ctime>

namespace console {

// The most a file of zone rules holds: over sixteen times the largest that
// tzdata ships (3,940 bytes), and room for thousands of changes of offset
// more than any zone has. A longer file is no rules, and is not read to its
// end: a sparse file of gigabytes would hold the run before its first
// prompt.
inline constexpr std::size_t kMostZoneRules = std::size_t{64} * 1024;

// Reads the rules of the local time zone, once; may be called again, for
// the TZ of then. The rules come from the file TZ names (a name without a
// slash under TZDIR, else /usr/share/zoneinfo) or, where TZ is unset,
// /etc/localtime, and only where that is a regular file, of kMostZoneRules
// bytes at most, that reads without waiting and is well-formed TZif. The
// name is looked at, then opened without blocking, and what it opened read
// once, where it is still the file looked at: anything else (a FIFO, a
// terminal, a directory, standard input, a pseudo-file that waits, a file
// swapped in or leased) is never read. Where no file gives rules, the C
// library's are taken: those of a TZ that is a rule, such as UTC0, or UTC;
// TZ and TZDIR are then set so that it opens no name of its own.
void LoadZoneRules();

// Breaks `when` into the local time of the rules loaded, as the C library's
// localtime_r does from the same file: its year, month, day, hour, minute
// and second (60 in a leap second that the rules count); the other fields
// are 0. False where the year does not fit an int.
[[nodiscard]] bool LocalTime(std::time_t when, std::tm& local);

}  // namespace console

#endif  // ADD_CONSOLE_ZONE_H_
