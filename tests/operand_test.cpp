// SPDX-License-Identifier: MIT
#include "console/operand.h"
#include "console/report.h"

#include "refusals.h"
#include "scripted_source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::ScriptedSource;

// An expected outcome: a value, or a failure message when `failure` is set.
struct Outcome {
  std::string failure;
  std::int64_t value = 0;
  std::size_t consumed = 0;
};

Outcome Accepts(std::int64_t value, std::size_t consumed) { return {"", value, consumed}; }
Outcome Refuses(std::string failure, std::size_t consumed) {
  return {std::move(failure), 0, consumed};
}

void ExpectOutcome(const console::OperandResult& result, const ScriptedSource& source,
                   const Outcome& want) {
  if (want.failure.empty()) {
    EXPECT_TRUE(result.ok()) << result.failure();
    EXPECT_EQ(result.value(), want.value);
  } else {
    EXPECT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.failure(), want.failure)
        << "the refusals in the contract's words: tests/refusals.h, and the manual page's table "
           "\"refusals\"";
  }
  EXPECT_EQ(source.consumed(), want.consumed) << "bytes taken from the stream";
}

std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A line, and what reading it comes to; where `then` is set, what a second
// call on the same stream comes to, starting at the first byte the first
// call left unread.
struct LineCase {
  std::string input;
  Outcome want;
  std::optional<Outcome> then{};
};

TEST(ReadOperandTest, LinesGiveTheirValueOrTheReason) {
  const LineCase cases[] = {
      {"42\n", Accepts(42, 3)},
      {"  +7  \n", Accepts(7, 7)},
      {"-0\n", Accepts(0, 3)},
      {"007\n", Accepts(7, 4)},
      {"12\r\n", Accepts(12, 4)},
      {"\t\u00a012\n", Accepts(12, 6)},
      {"7\u3000\n", Accepts(7, 5)},
      {"5", Accepts(5, 1), Refuses(refusal::kEof, 1)},
      {"3\n4\nrest\n", Accepts(3, 2), Accepts(4, 4)},
      {"9223372036854775807\n", Accepts(9223372036854775807, 20)},
      {"-9223372036854775808\n", Accepts(INT64_MIN, 21)},
      {"+0009223372036854775807\n", Accepts(9223372036854775807, 24)},

      {"\n", Refuses(refusal::kUnexpectedNewline, 1)},
      {" \t\r\n", Refuses(refusal::kUnexpectedNewline, 4)},
      {"", Refuses(refusal::kEof, 0)},
      {"  \t ", Refuses(refusal::kEof, 4)},
      {"-", Refuses(refusal::kEof, 1)},
      {"abc\n", Refuses(refusal::kExpectedInteger, 1)},
      {"- 5\n", Refuses(refusal::kExpectedInteger, 2)},
      {"+-5\n", Refuses(refusal::kExpectedInteger, 2)},
      {"-\n", Refuses(refusal::kExpectedInteger, 2)},
      {"_5\n", Refuses(refusal::kExpectedInteger, 1)},
      {"\u0663\n", Refuses(refusal::kExpectedInteger, 2)},      // Arabic-Indic three
      {"\uff15\n", Refuses(refusal::kExpectedInteger, 3)},      // full-width five
      {"\U0001F600\n", Refuses(refusal::kExpectedInteger, 4)},  // beyond the BMP
      {"12 34\n", Refuses(refusal::kExpectedNewline, 4)},
      {"1.5\n", Refuses(refusal::kExpectedNewline, 2)},
      {"0x1F\n", Refuses(refusal::kExpectedNewline, 2)},
      {"12abc\n", Refuses(refusal::kExpectedNewline, 3)},
      {"5-\n", Refuses(refusal::kExpectedNewline, 2)},

      {"9223372036854775808\n", Refuses(refusal::OutOfRange("9223372036854775808"), 20)},
      {"-0009223372036854775809\n", Refuses(refusal::OutOfRange("-0009223372036854775809"), 24)},
      {"+9223372036854775808\n", Refuses(refusal::OutOfRange("+9223372036854775808"), 21)},
      // The range is checked before the rest of the line is looked at.
      {"99999999999999999999 x\n", Refuses(refusal::OutOfRange("99999999999999999999"), 21)},

      // Bytes that are not UTF-8 stand for U+FFFD, which is neither blank nor digit.
      {"\xff"
       "5\n",
       Refuses(refusal::kExpectedInteger, 1)},
      {"\x80"
       "5\n",
       Refuses(refusal::kExpectedInteger, 1)},
      {"5\xff\n", Refuses(refusal::kExpectedNewline, 2)},
      {"\xc2", Refuses(refusal::kExpectedInteger, 1)},
      {"\xe2\x80", Refuses(refusal::kExpectedInteger, 2)},
      {"\xe2\x80"
       "5\n",
       Refuses(refusal::kExpectedInteger, 3)},
      {"\xc0\xa0"
       "5\n",
       Refuses(refusal::kExpectedInteger, 1)},  // overlong blank
      {"\xe0\x80\xa0"
       "5\n",
       Refuses(refusal::kExpectedInteger, 2)},  // overlong blank
      {"\xed\xa0\x80"
       "5\n",
       Refuses(refusal::kExpectedInteger, 2)},                        // surrogate
      {"\xf4\x90\x80\x80\n", Refuses(refusal::kExpectedInteger, 2)},  // past U+10FFFF
      {"\xf0\x80\x80\xa0"
       "5\n",
       Refuses(refusal::kExpectedInteger, 2)},                        // overlong blank
      {"\xf0\x8f\xbf\xbf\n", Refuses(refusal::kExpectedInteger, 2)},  // overlong U+FFFF
      {"\xf0\x90\x80\x80\n", Refuses(refusal::kExpectedInteger, 4)},  // U+10000, a character
      {"\xf4\x8f\xbf\xbf\n", Refuses(refusal::kExpectedInteger, 4)},  // U+10FFFF, a character
      {std::string("\0"
                   "5\n",
                   3),
       Refuses(refusal::kExpectedInteger, 1)},
      {std::string("5\0\n", 3), Refuses(refusal::kExpectedNewline, 2)},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    ScriptedSource source(c.input);
    ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source, c.want);
    if (c.then) {
      ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source, *c.then);
    }
  }
}

// A failure is a failure even where its message could not be held: it
// never reads as the value 0.
TEST(OperandResultTest, AFailureWithoutItsMessageIsNoValue) {
  EXPECT_FALSE(console::OperandResult::Refusal(console::Buffer()).ok());
  EXPECT_FALSE(console::OperandResult::FailedRead(console::Buffer()).ok());
  EXPECT_TRUE(console::OperandResult::FailedRead(console::Buffer()).read_failed());
  EXPECT_TRUE(console::OperandResult::Value(0).ok());
  EXPECT_FALSE(console::OperandResult::Value(0).read_failed());
}

// Every character of each range of the reader's table of blanks (the
// manual page's, as ManualPageTest holds it) surrounds a value; the
// characters just outside each range do not, nor NUL, the byte-order mark
// or the replacement character.
TEST(ReadOperandTest, BlanksAreTheRangesOfTheTable) {
  std::vector<char32_t> others = {0x00, 0xFEFF, 0xFFFD};
  for (const console::CharacterRange& range : console::kBlanks) {
    for (char32_t blank = range.first; blank <= range.last; ++blank) {
      const std::string input = Utf8(blank) + "5" + Utf8(blank) + "\n";
      SCOPED_TRACE(testing::PrintToString(input));
      ScriptedSource source(input);
      ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source,
                    Accepts(5, input.size()));
    }
    // The line feed, next to the tab, ends the line.
    const char32_t next[] = {range.first - 1, range.last + 1};
    std::copy_if(std::begin(next), std::end(next), std::back_inserter(others),
                 [](char32_t c) { return c != U'\n'; });
  }
  for (const char32_t other : others) {
    const std::string before = Utf8(other) + "5\n";
    SCOPED_TRACE(testing::PrintToString(before));
    ScriptedSource leading(before);
    ExpectOutcome(console::ReadOperand(leading, console::kCharacterLimit), leading,
                  Refuses(refusal::kExpectedInteger, Utf8(other).size()));
    const std::string after = std::string(1, '5').append(Utf8(other)).append("\n");
    ScriptedSource trailing(after);
    ExpectOutcome(console::ReadOperand(trailing, console::kCharacterLimit), trailing,
                  Refuses(refusal::kExpectedNewline, 1 + Utf8(other).size()));
  }
}

struct FailingReadCase {
  std::string input;
  std::multimap<std::size_t, int> failures;
  std::string message;
};

TEST(ReadOperandTest, FailedReadsNameTheError) {
  const FailingReadCase cases[] = {
      {"", {{0, EISDIR}}, refusal::ReadFailed("is a directory")},
      {"", {{0, EBADF}}, refusal::ReadFailed("bad file descriptor")},
      {"12\n", {{2, EIO}}, refusal::ReadFailed("input/output error")},
      {"", {{0, 4095}}, refusal::ReadFailed("errno 4095")},
      // Only the first letter is lowered: "Remote I/O error".
      {"", {{0, EREMOTEIO}}, refusal::ReadFailed("remote I/O error")},
      {"", {{0, E2BIG}}, refusal::ReadFailed("argument list too long")},    // "A" is lowered too
      {"\xe3\x80", {{2, EIO}}, refusal::ReadFailed("input/output error")},  // mid-character
      {"+", {{1, EIO}}, refusal::ReadFailed("input/output error")},         // after the sign
      {"5", {{1, EIO}}, refusal::ReadFailed("input/output error")},         // instead of the end
      {"5\n", {{1, EIO}}, refusal::ReadFailed("input/output error")},  // right after the digits
      // Looking past the digits fails before the token is converted.
      {"99999999999999999999\n", {{20, EIO}}, refusal::ReadFailed("input/output error")},
      {"5 ", {{2, EIO}}, refusal::ReadFailed("input/output error")},  // in trailing blanks
      {"  ", {{1, EIO}}, refusal::ReadFailed("input/output error")},  // in leading blanks
  };
  for (const FailingReadCase& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedSource source(c.input, c.failures);
    const console::OperandResult result = console::ReadOperand(source, console::kCharacterLimit);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), c.message);
    EXPECT_TRUE(result.read_failed());
  }
}

TEST(ReadOperandTest, InterruptedReadsAreRetried) {
  // The failure at offset 3 lies past the line feed, where no read may go.
  ScriptedSource source("12\n", {{0, EINTR}, {1, EINTR}, {1, EINTR}, {3, EINTR}});
  ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source, Accepts(12, 3));
  EXPECT_EQ(source.reads(), 6);
  EXPECT_EQ(source.awaits(), 0);
}

TEST(ReadOperandTest, EmptyNonBlockingInputIsWaitedFor) {
  ScriptedSource source("12\n", {{0, EAGAIN}, {2, EWOULDBLOCK}, {2, EAGAIN}});
  ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source, Accepts(12, 3));
  EXPECT_EQ(source.awaits(), 3);

  ScriptedSource failing_wait("12\n", {{0, EAGAIN}}, ENOMEM);
  const console::OperandResult result =
      console::ReadOperand(failing_wait, console::kCharacterLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure(), refusal::ReadFailed("cannot allocate memory"));

  // A descriptor in blocking mode is not waited on: EAGAIN there is its
  // owner's receive timeout, and the read has failed.
  ScriptedSource timed_out("12\n", {{1, EAGAIN}}, EAGAIN);
  const console::OperandResult timeout = console::ReadOperand(timed_out, console::kCharacterLimit);
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.failure(), refusal::ReadFailed("resource temporarily unavailable"));
  EXPECT_TRUE(timeout.read_failed());
  EXPECT_EQ(timed_out.awaits(), 1);
}

struct LimitCase {
  std::string input;
  std::uint64_t limit;
  Outcome want;
};

TEST(ReadOperandTest, InputEndsAtTheCharacterLimit) {
  const std::string wide_blanks = "\u3000\u3000";  // two characters, six bytes
  const LimitCase cases[] = {
      {"   5\n", 3, Refuses(refusal::kEof, 3)},
      {"   5\n", 4, Accepts(5, 4)},  // the line feed stays unread
      {"   5\n", 5, Accepts(5, 5)},
      {wide_blanks + "5\n", 2, Refuses(refusal::kEof, 6)},
      {wide_blanks + "5\n", 3, Accepts(5, 7)},
      {"-5\n", 1, Refuses(refusal::kEof, 1)},
      {"123\n", 2, Accepts(12, 2)},
      {"5 x\n", 2, Accepts(5, 2)},
      {"5 x\n", 3, Refuses(refusal::kExpectedNewline, 3)},
      {"5\n", 0, Refuses(refusal::kEof, 0)},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " limit " + std::to_string(c.limit));
    ScriptedSource source(c.input);
    ExpectOutcome(console::ReadOperand(source, c.limit), source, c.want);
  }
}

// Heap memory for the reader's buffers, refused or counted: the seam swaps
// the buffers' realloc for one that fails, or passes on and counts.
class HeapTest : public testing::Test {
 protected:
  void SetUp() override {
    refuse = false;
    calls = 0;
    console::buffer_realloc = Counting;
  }
  void TearDown() override { console::buffer_realloc = std::realloc; }

  static void* Counting(void* block, std::size_t size) {
    ++calls;
    // (The tests set it between calls, which cppcheck does not follow.)
    // cppcheck-suppress knownConditionTrueFalse
    return refuse ? nullptr : std::realloc(block, size);
  }
  static inline bool refuse = false;
  static inline int calls = 0;
};

TEST_F(HeapTest, RefusedMemoryFailsTheCallAsAReadForWantOfIt) {
  const std::string many = std::string(300, '9') + "\n";
  // The last: digits that fit in the buffer's own room, and the zeros to
  // put back before them in the message that do not.
  const std::string zeros_back = "-" + std::string(200, '0') + std::string(20, '9') + "\n";
  for (const std::string& input : {many, "-" + std::string(200, '0') + many, zeros_back}) {
    SCOPED_TRACE(input.substr(0, 10));
    refuse = true;
    ScriptedSource source(input);
    const console::OperandResult result = console::ReadOperand(source, console::kCharacterLimit);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), refusal::ReadFailed("cannot allocate memory"));
    // It is no failed read call, but what was typed refused.
    EXPECT_FALSE(result.read_failed());
    EXPECT_GT(calls, 0);
  }
}

TEST_F(HeapTest, LeadingZerosAreCountedNotStored) {
  const std::string zeros(100000, '0');
  const struct {
    std::string input;
    Outcome want;
  } cases[] = {
      {zeros + "7\n", Accepts(7, zeros.size() + 2)},
      {"-" + zeros + "9223372036854775808\n", Accepts(INT64_MIN, zeros.size() + 21)},
      {"+" + zeros + "\n", Accepts(0, zeros.size() + 2)},
      {"-" + zeros + " \n", Accepts(0, zeros.size() + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 10));
    ScriptedSource source(c.input);
    ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source, c.want);
  }
  EXPECT_EQ(calls, 0) << "memory taken for a token of leading zeros";
}

// The message quotes the token whole, as typed: a long one, and its sign
// and leading zeros put back before its digits.
TEST_F(HeapTest, OutOfRangeTokenIsQuotedWholeWithEveryZeroAndItsSign) {
  const std::string zeros(100000, '0');
  for (const std::string& token :
       {"-" + std::string(100000, '7'), "+" + zeros + "9223372036854775808",
        "-" + zeros + "9223372036854775809", "00" + std::string(30, '1')}) {
    SCOPED_TRACE(token.substr(0, 10));
    ScriptedSource source(token + "\n");
    ExpectOutcome(console::ReadOperand(source, console::kCharacterLimit), source,
                  Refuses(refusal::OutOfRange(token), token.size() + 1));
  }
}

// The report line of every message the reader makes is built where the
// message already is: none needs memory, and none is refused it, whatever
// the length of the token it quotes: from 20 digits, and each length about
// each of the buffer's capacities up to 4096 (what the object holds behind
// its room in front, doubled at each growth), where the message's tail and
// its line feed cross into the next one; with and without a sign.
TEST_F(HeapTest, ReportLinesOfItsMessagesNeedNoMemory) {
  std::vector<std::size_t> lengths;
  for (std::size_t digits = 20; digits <= 64; ++digits) lengths.push_back(digits);
  for (std::size_t capacity = console::Buffer::kInline - console::Buffer::kRoomInFront;
       capacity <= 4096; capacity *= 2) {
    for (std::size_t digits = capacity - 40; digits <= capacity + 8; ++digits) {
      lengths.push_back(digits);
    }
  }
  std::vector<std::string> inputs = {"x\n", ""};
  for (const std::size_t digits : lengths) {
    inputs.push_back(std::string(digits, '9') + "\n");
    inputs.push_back("-" + std::string(digits, '9') + "\n");
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(std::to_string(input.size()) + " bytes: " + input.substr(0, 10));
    ScriptedSource source(input);
    console::OperandResult result = console::ReadOperand(source, console::kCharacterLimit);
    ASSERT_FALSE(result.ok());
    const std::string message(result.failure());
    console::Buffer line = std::move(result).TakeFailure();
    refuse = true;
    const int before = calls;
    const std::tm time{3, 7, 9, 5, 4, 126, 0, 0, 0, 0, nullptr};
    ASSERT_TRUE(console::MakeReportLine(time, line));
    EXPECT_EQ(line.view(), "2026/05/05 09:07:03 " + message + "\n");
    EXPECT_EQ(calls, before);
    refuse = false;
  }
}

// A message without the room a line needs, and no memory to make it: the
// same line is written all the same, in three writes.
TEST_F(HeapTest, ReportWithoutMemoryWritesTheLineAllTheSame) {
  console::Buffer message(std::string(200, 'x'));
  ASSERT_TRUE(message.Prepend(console::Buffer::kRoomInFront, 'h'));  // no room left in front
  const std::string text(message.view());
  const int saved = dup(STDERR_FILENO);
  const int caught = memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(dup2(caught, STDERR_FILENO), 0);
  refuse = true;
  console::Report(std::move(message));
  refuse = false;
  dup2(saved, STDERR_FILENO);
  close(saved);
  char line[512] = {};
  const ssize_t count = pread(caught, line, sizeof line, 0);
  close(caught);
  ASSERT_EQ(count, static_cast<ssize_t>(20 + text.size() + 1));
  EXPECT_EQ(std::string(line + 20, static_cast<std::size_t>(count) - 20), text + "\n");
  EXPECT_GT(calls, 0) << "memory was never asked for";
}

}  // namespace
