// SPDX-License-Identifier: MIT
// Drives the operand reader with arbitrary bytes, read errors, interruptions
// and character limits, and checks its contract on every input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/operand.h"
#include "refusals.h"
#include "scripted_source.h"

namespace {

// Turns one fuzzer input into a scripted run of ReadOperand, then judges the outcome against a
// second, simpler reckoning of the same bytes. LLVMFuzzerTestOneInput draws the limit, the
// failures and the wait's result, lets the source play them, and passes what was consumed to
// CheckAccepted or CheckRefused. Both lean on IsToken and ValueOf, and a broken promise ends in
// Violation. An error added to this list that can end a read needs its description in
// kReadFailures, or CheckRefused takes its message for an unknown one.
constexpr int kErrors[] = {EINTR, EAGAIN, EWOULDBLOCK, EIO, EISDIR, EBADF, 4095};

const std::string kFixedFailures[] = {refusal::kUnexpectedNewline, refusal::kExpectedInteger,
                                      refusal::kExpectedNewline, refusal::kEof};

// The descriptions of the errors the script can inject, ENOMEM for the wait.
const std::string kReadFailures[] = {
    refusal::ReadFailed("input/output error"), refusal::ReadFailed("is a directory"),
    refusal::ReadFailed("bad file descriptor"), refusal::ReadFailed("errno 4095"),
    refusal::ReadFailed("cannot allocate memory")};

// What comes before and after the token in an out-of-range message.
const std::string kOutOfRange = refusal::OutOfRange("");
// Ends with the first quotation mark, so the token of a real message starts right behind it. Both
// views point into kOutOfRange, which must stay defined above them.
const std::string_view kRangePrefix =
    std::string_view(kOutOfRange).substr(0, kOutOfRange.find('"') + 1);
const std::string_view kRangeSuffix = std::string_view(kOutOfRange).substr(kRangePrefix.size());

// Aborts because libFuzzer keeps an input that crashes the process; the explicit length is needed
// since a string_view has no closing NUL.
[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "contract broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At most one sign, then at least one digit: "+7" passes, "+" and "+-7" do not.
bool IsToken(std::string_view token) {
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) token.remove_prefix(1);
  return !token.empty() && std::all_of(token.begin(), token.end(), IsDigit);
}

// The value the digits of `token` say, or nothing when it lies past int64.
std::optional<std::int64_t> ValueOf(std::string_view token) {
  // The token must not be empty, so callers test it with IsToken first.
  const bool negative = token.front() == '-';
  if (token.front() == '+' || token.front() == '-') token.remove_prefix(1);
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (const char c : token) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never passes 2^63. After 922337203685477580 a digit 8
    // still fits, while for 9 the bound drops to 922337203685477579 and the token is refused.
    if (magnitude > (kMagnitudeOfMin - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negated while unsigned, so that 2^63 becomes INT64_MIN without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  if (magnitude == kMagnitudeOfMin) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool IsAsciiBlank(char c) {
  return std::any_of(std::begin(console::kBlanks), std::end(console::kBlanks),
                     [c](const console::CharacterRange& range) {
                       return static_cast<char32_t>(c) >= range.first &&
                              static_cast<char32_t>(c) <= range.last;
                     });
}

void CheckAccepted(std::int64_t value, std::string_view taken, bool line_ended,
                   std::uint64_t limit) {
  // Under a smaller limit an unfinished line is let through here.
  if (!line_ended && limit == console::kCharacterLimit) {
    Violation("accepted a line that did not end", taken);
  }
  if (!taken.empty() && taken.back() == '\n') taken.remove_suffix(1);
  const std::size_t start = taken.find_first_of("+-0123456789");
  if (start == std::string_view::npos) Violation("a value from no digits", taken);
  // Steps over the sign or first digit. A lone sign, as in "- 5", leaves the token "-", which
  // IsToken rejects.
  std::size_t end = start + 1;
  while (end < taken.size() && IsDigit(taken[end])) ++end;
  const std::string_view token = taken.substr(start, end - start);
  if (!IsToken(token)) Violation("accepted a token that is not an integer", taken);
  // An empty optional differs from any value, so accepting an out-of-range token is caught here
  // too.
  if (ValueOf(token) != value) Violation("value differs from the digits", taken);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const bool in_token = i >= start && i < end;
    const auto byte = static_cast<unsigned char>(taken[i]);
    // Bytes from 0x80 up are not judged, for they belong to multibyte characters this check does
    // not decode.
    if (!in_token && byte < 0x80 && !IsAsciiBlank(taken[i])) {
      Violation("accepted a line with more than blanks around the token", taken);
    }
  }
}

void CheckRefused(std::string_view message, std::string_view taken) {
  const auto is_failure = [message](std::string_view known) { return message == known; };
  if (std::any_of(std::begin(kFixedFailures), std::end(kFixedFailures), is_failure) ||
      std::any_of(std::begin(kReadFailures), std::end(kReadFailures), is_failure)) {
    return;
  }
  // What is left may only be an out-of-range message.
  if (message.size() > kRangePrefix.size() + kRangeSuffix.size() &&
      message.substr(0, kRangePrefix.size()) == kRangePrefix &&
      message.substr(message.size() - kRangeSuffix.size()) == kRangeSuffix) {
    // The size test above guarantees at least one character here and keeps the subtraction from
    // wrapping.
    const std::string_view token = message.substr(
        kRangePrefix.size(), message.size() - kRangePrefix.size() - kRangeSuffix.size());
    if (!IsToken(token)) Violation("out of range quotes no integer", message);
    if (ValueOf(token)) Violation("out of range for a value in range", message);
    if (taken.find(token) == std::string_view::npos) {
      Violation("out of range quotes what was not read", message);
    }
    return;
  }
  Violation("unknown failure message", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto limit_choice = provider.ConsumeIntegral<std::uint8_t>();
  // Choices 0 to 63 are limits in themselves; 64 to 255 select the regular one.
  const std::uint64_t limit = limit_choice >= 64 ? console::kCharacterLimit : limit_choice;
  // A multimap, so several failures can fall on the same offset.
  std::multimap<std::size_t, int> failures;
  const int failure_count = provider.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < failure_count; ++i) {
    const auto offset = provider.ConsumeIntegralInRange<std::size_t>(0, 32);
    failures.emplace(offset, provider.PickValueInArray(kErrors));
  }
  const int await_error = provider.ConsumeBool() ? 0 : ENOMEM;
  // Must stay the last draw, as it takes everything left.
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  testing_support::ScriptedSource source(bytes, failures, await_error);
  const console::OperandResult result = console::ReadOperand(source, limit);

  const std::string_view taken(bytes.data(), source.consumed());
  const std::size_t line_feed = bytes.find('\n');
  // For "1\n2" at most two bytes may be consumed.
  if (line_feed != std::string::npos && taken.size() > line_feed + 1) {
    Violation("read past the line feed", taken);
  }
  if (result.ok()) {
    // Input used up to its last byte also counts as an ended line, as with "12" and no line feed.
    const bool line_ended =
        (!taken.empty() && taken.back() == '\n') || taken.size() == bytes.size();
    CheckAccepted(result.value(), taken, line_ended, limit);
  } else {
    CheckRefused(result.failure(), taken);
  }
  return 0;
}
