// SPDX-License-Identifier: MIT
// The messages that stand in place of the sum, in the contract's own words:
// the manual page's table "refusals" is held to them (ManualPageTest), and
// every test, the fuzzer and the installed package's test
// (debian/tests/installed-add) take them from here, never from the
// program's own code, so that a message reworded in the code alone fails.
#ifndef ADD_TESTS_REFUSALS_H_
#define ADD_TESTS_REFUSALS_H_

#include <string>
#include <string_view>
#include <vector>

namespace refusal {

inline const std::string kUnexpectedNewline = "unexpected newline";
inline const std::string kEof = "EOF";
inline const std::string kExpectedInteger = "expected integer";
inline const std::string kExpectedNewline = "expected newline";

// The integer that does not fit, quoted as typed.
inline std::string OutOfRange(std::string_view token) {
  return "std::from_chars: parsing \"" + std::string(token) + "\": value out of range";
}

// A read of standard input that failed, as the C library describes its error.
inline std::string ReadFailed(std::string_view description) {
  return "read /dev/stdin: " + std::string(description);
}

// Every message, the parts a run fills in by the names the page gives them.
inline std::vector<std::string> All() {
  return {kUnexpectedNewline,       kEof, kExpectedInteger, kExpectedNewline, OutOfRange("TOKEN"),
          ReadFailed("DESCRIPTION")};
}

}  // namespace refusal

#endif  // ADD_TESTS_REFUSALS_H_
