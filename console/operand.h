// SPDX-License-Identifier: MIT
// Reading one operand line from standard input.
#ifndef ADD_CONSOLE_OPERAND_H_
#define ADD_CONSOLE_OPERAND_H_

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "console/buffer.h"

namespace console {

// Either an operand value or the message that says why the line was refused;
// never both. Messages carry no line end. A failed read call is told apart
// from a refusal of what was read.
class OperandResult {
 public:
  static OperandResult Value(std::int64_t value) { return {value, Buffer(), kValue}; }
  static OperandResult Refusal(Buffer message) { return {0, std::move(message), kRefusal}; }
  static OperandResult Refusal(std::string_view message) { return {0, Buffer(message), kRefusal}; }
  static OperandResult FailedRead(Buffer message) { return {0, std::move(message), kFailedRead}; }

  // Success has its own mark: a failure whose message could not be held is
  // still a failure, never the value 0.
  [[nodiscard]] bool ok() const { return kind_ == kValue; }
  [[nodiscard]] bool read_failed() const { return kind_ == kFailedRead; }
  [[nodiscard]] std::int64_t value() const { return value_; }                 // when ok()
  [[nodiscard]] std::string_view failure() const { return failure_.view(); }  // when !ok()
  // The message itself, for a report line to be built around (when !ok()).
  [[nodiscard]] Buffer TakeFailure() && { return std::move(failure_); }

 private:
  enum Kind : std::uint8_t { kValue, kRefusal, kFailedRead };
  OperandResult(std::int64_t value, Buffer failure, Kind kind)
      : value_(value), failure_(std::move(failure)), kind_(kind) {}

  std::int64_t value_;
  Buffer failure_;
  Kind kind_;
};

// Where the reader's bytes come from. Read behaves as read(2) asked for one
// byte: it returns 1 with `byte` set, 0 at the end of input, or -1 with errno
// set. Await blocks until a Read that failed with EAGAIN is worth retrying and
// returns 0, or the error number that fails the read: EAGAIN itself where
// the descriptor is not in non-blocking mode (a receive timeout ran out).
class ByteSource {
 public:
  virtual ssize_t Read(unsigned char& byte) = 0;
  virtual int Await() = 0;

 protected:
  // Sources are never deleted through this interface.
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
  ~ByteSource() = default;
};

// A run of characters, first to last, both included.
struct CharacterRange {
  char32_t first;
  char32_t last;
};

// The blanks that may surround an operand, as the manual page's table
// "blanks" lists them: in ascending order, none touching the next. The line
// feed ends the line and is none of them.
inline constexpr CharacterRange kBlanks[] = {
    {0x0009, 0x0009}, {0x000B, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085},
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// How many characters one call takes at most; past it, input counts as ended.
inline constexpr std::uint64_t kCharacterLimit = std::uint64_t{1} << 30;

// Reads one line of standard input holding a decimal integer, optionally
// surrounded by blanks, and returns its value or the reason it was refused.
// Standard input is read one byte per request, so a successful call leaves
// it just past the line feed of its line and not one byte further. A refused
// line is left where the reading stopped, except on a terminal whose
// foreground this process is: there all that is typed and still unread, the
// rest of the line and any typed ahead, is discarded so that the shell never
// runs it; nothing more is waited for. A failed read discards nothing. Memory
// that cannot be had for a token fails the call as a read would, with ENOMEM.
OperandResult ReadOperand();

// The same over `source`, taking at most `limit` characters.
OperandResult ReadOperand(ByteSource& source, std::uint64_t limit);

}  // namespace console

#endif  // ADD_CONSOLE_OPERAND_H_
