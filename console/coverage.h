// SPDX-License-Identifier: MIT
// In a coverage build, writes the counts out before the process ends by
// _exit or by a signal, which skip the exit handlers that would; elsewhere
// it is nothing. The line that then ends the process is left uncounted.
#ifndef ADD_CONSOLE_COVERAGE_H_
#define ADD_CONSOLE_COVERAGE_H_

#if ADD_COVERAGE
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

namespace console {

inline void WriteCoverage() {
#if ADD_COVERAGE
  __gcov_dump();
#endif
}

}  // namespace console

#endif  // ADD_CONSOLE_COVERAGE_H_
