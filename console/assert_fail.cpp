// SPDX-License-Identifier: MIT
// What a failed library assertion (_GLIBCXX_ASSERTIONS, part of the
// hardening) does in add: says where, in one write to standard error, and
// aborts. GCC 12's own handler lives in the object of libstdc++'s debug mode,
// which would link the whole C++ exception runtime and the demangler into
// add, with the exception runtime's emergency pool allocated at every start;
// this is the handler later libstdc++ releases keep apart, and nothing more.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "console/coverage.h"
#include "console/stream.h"

namespace {

// Appends `text` at `out`, as much of it as fits before `end`.
char* Put(char* out, const char* end, std::string_view text) {
  for (const char c : text) {
    if (out == end) break;
    *out++ = c;
  }
  return out;
}

}  // namespace

// The name and signature are libstdc++'s, which calls it.
namespace std {  // NOLINT(cert-dcl58-cpp): replaces the library's own definition

// Declared [[noreturn]] by libstdc++ where assertions are on.
void __glibcxx_assert_fail(  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp)
    const char* file, int line, const char* function, const char* condition) noexcept {
  char message[1024];
  // The last byte is kept for the line feed of a message cut short.
  const char* const end = std::end(message) - 1;
  char digits[16];
  const char* digits_end = std::to_chars(std::begin(digits), std::end(digits), line).ptr;
  char* out = Put(message, end, file != nullptr ? file : "?");
  out = Put(out, end, ":");
  out = Put(out, end, std::string_view(digits, static_cast<std::size_t>(digits_end - digits)));
  out = Put(out, end, ": ");
  if (function != nullptr) out = Put(Put(out, end, function), end, ": ");
  out = Put(Put(Put(out, end, "Assertion '"), end, condition != nullptr ? condition : "?"), end,
            "' failed.\n");
  if (out[-1] != '\n') *out++ = '\n';
  console::WriteAll(STDERR_FILENO,
                    std::string_view(message, static_cast<std::size_t>(out - message)));
  console::WriteCoverage();
  std::abort();
}

}  // namespace std
