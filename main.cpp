// SPDX-License-Identifier: MIT
// add: asks for two integers, adds them as signed 64-bit values with
// wrap-around, and reports the sum as one time-stamped line on standard error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

#include "confine/confine.h"
#include "console/operand.h"
#include "console/report.h"
#include "console/stream.h"
#include "console/zone.h"
#include "foo/sum.h"

int main(int /*argc*/, [[maybe_unused]] char* argv[]) {
  // A write past the file-size limit fails like any other write, and the run
  // goes on to its own end, instead of being killed by SIGXFSZ.
  static_cast<void>(signal(SIGXFSZ, SIG_IGN));
#if ADD_CONFINE
  // Before anything of the run's own is mapped: what is mapped later is
  // then never made executable for being readable.
  confine::TakeExecuteOffData(argv);
#endif
  // The only file the run needs is the time-zone rules of its stamps: load
  // them, then give up every descriptor but the three streams, every file,
  // port and signal beyond the process, and every system call the rest of
  // the run does not make.
  console::LoadZoneRules();
#if ADD_CONFINE
  confine::Enter(ADD_FILTER);
#endif
#if ADD_COVERAGE
  // The counts are written before a death by SIGPIPE only where the write
  // that meets the broken pipe returns, and add raises the signal itself.
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
#endif

  console::WriteAll(STDOUT_FILENO, "a = ");
  console::OperandResult a = console::ReadOperand();
  // A failure's report line is built around the message's own bytes, which
  // may hold a whole line of digits.
  if (!a.ok()) console::Fail(std::move(a).TakeFailure());

  console::WriteAll(STDOUT_FILENO, "b = ");
  console::OperandResult b = console::ReadOperand();
  if (!b.ok()) console::Fail(std::move(b).TakeFailure());

  constexpr std::string_view kLead = "a + b = ";
  char message[kLead.size() + 20];  // 20: the longest int64 in decimal
  std::ranges::copy(kLead, message);
  const char* end =
      std::to_chars(message + kLead.size(), std::end(message), foo::Sum(a.value(), b.value())).ptr;
  console::Report(std::string_view(message, end));
  return 0;
}
