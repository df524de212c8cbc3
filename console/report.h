// SPDX-License-Identifier: MIT
// Report lines: everything the program writes to standard error.
#ifndef ADD_CONSOLE_REPORT_H_
#define ADD_CONSOLE_REPORT_H_

#include <cstddef>
#include <ctime>
#include <limits>
#include <string_view>

#include "console/buffer.h"

namespace console {

// The longest stamp a report line starts with: "YYYY/MM/DD HH:MM:SS " with
// a year of any int's size, its sign included.
inline constexpr std::size_t kLongestStamp = 1 + (std::numeric_limits<int>::digits10 + 1) + 16;

// Where a report line's time comes from: the wall clock, as
// clock_gettime(CLOCK_REALTIME) reads it, at the line; a test puts in
// another clock.
extern int (*report_clock)(timespec* now);

// Turns `message` into its report line at the broken-down `time`: the stamp
// "YYYY/MM/DD HH:MM:SS " goes before it, in the buffer's room in front, and
// a line feed after it unless it already ends with one. The year is
// zero-filled to four digits at least; there is no zone, fraction or prefix.
// It needs no memory where the message has the room in front that a Buffer
// keeps and a byte free behind it, as every message of the program has;
// elsewhere it may, and returns false, the message unchanged, if refused.
[[nodiscard]] bool MakeReportLine(const std::tm& time, Buffer& message);

// Writes the report line for `message`, stamped with the local time now, to
// standard error in one write request. A failed write is ignored, except that
// a broken pipe ends the process by SIGPIPE. Lines from several threads come
// out whole, one after another. Given a Buffer, the line is built around the
// message's own bytes, which are never copied. Neither allocates for a
// message of the program's: a short one's line is built inside its Buffer,
// a long token's in the room its Buffer keeps in front.
void Report(std::string_view message);
void Report(Buffer message);

// Reports `message` as Report does, its line built around its own bytes,
// then ends the process at once with exit status 1, whether or not the line
// could be written.
[[noreturn]] void Fail(Buffer message);

}  // namespace console

#endif  // ADD_CONSOLE_REPORT_H_
