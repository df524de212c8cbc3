#include "console/operand.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>

#include "console/stream.h"

namespace console {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The ten ranges of white space that may surround an operand. The line feed
// ends the line and is handled apart.
bool IsBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D && c != U'\n') || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool IsDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// What the input offers next: a character, its end, or a read that failed.
struct Next {
  enum Kind { kChar, kEnd, kError };
  Kind kind;
  char32_t c;  // when kChar
  int error;   // when kError

  [[nodiscard]] bool Is(bool (*test)(char32_t)) const { return kind == kChar && test(c); }
  [[nodiscard]] bool Is(char32_t want) const { return kind == kChar && c == want; }
};

// What a UTF-8 lead byte promises: how many continuation bytes follow, the
// bits it carries, and the range its first continuation must fall in, which
// rules out overlong forms, surrogates and values past U+10FFFF.
struct Lead {
  int continuations;  // 0: the byte begins no valid sequence
  char32_t bits;
  unsigned char low;
  unsigned char high;
};

Lead ClassifyLead(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, byte & 0x1FU, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0x00, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x0D, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, byte & 0x0FU, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x00, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, byte & 0x07U, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x04, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

// Standard input, one byte per request: no read-ahead, so whatever follows
// the operand line stays in the stream for the next reader.
class StdinSource final : public ByteSource {
 public:
  ssize_t Read(unsigned char& byte) override { return read(STDIN_FILENO, &byte, 1); }
  int Await() override { return AwaitReady(STDIN_FILENO, POLLIN); }
};

// Decodes UTF-8 from a byte source one character at a time, with one
// character of look-ahead, and counts the characters taken against a limit.
class CharReader {
 public:
  CharReader(ByteSource& source, std::uint64_t limit) : source_(source), limit_(limit) {}

  // Looks at the next character without taking it.
  Next Peek() {
    if (!has_peeked_) {
      peeked_ = taken_ < limit_ ? Decode() : Next{Next::kEnd, 0, 0};
      has_peeked_ = true;
    }
    return peeked_;
  }

  // Takes the character that Peek returned.
  void Take() {
    has_peeked_ = false;
    ++taken_;
  }

 private:
  // 1 with a byte, 0 at the end of input, or -1 with `error` set.
  int ReadByte(unsigned char& byte, int& error) {
    if (has_held_byte_) {
      has_held_byte_ = false;
      byte = held_byte_;
      return 1;
    }
    for (;;) {
      const ssize_t count = source_.Read(byte);
      if (count > 0) return 1;
      if (count == 0) return 0;
      error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        error = source_.Await();
        if (error == 0) continue;
      }
      return -1;
    }
  }

  // A malformed or cut-short sequence yields U+FFFD; the byte that broke it
  // is held back to start the next character.
  Next Decode() {
    unsigned char byte = 0;
    int error = 0;
    int status = ReadByte(byte, error);
    if (status == 0) return {Next::kEnd, 0, 0};
    if (status < 0) return {Next::kError, 0, error};
    if (byte < 0x80) return {Next::kChar, byte, 0};

    const Lead lead = ClassifyLead(byte);
    if (lead.continuations == 0) return {Next::kChar, kReplacement, 0};
    char32_t c = lead.bits;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    for (int i = 0; i < lead.continuations; ++i) {
      status = ReadByte(byte, error);
      if (status < 0) return {Next::kError, 0, error};
      if (status == 0) return {Next::kChar, kReplacement, 0};
      if (byte < low || byte > high) {
        held_byte_ = byte;
        has_held_byte_ = true;
        return {Next::kChar, kReplacement, 0};
      }
      c = (c << 6) | (byte & 0x3FU);
      low = 0x80;
      high = 0xBF;
    }
    return {Next::kChar, c, 0};
  }

  ByteSource& source_;
  const std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  Next peeked_{Next::kEnd, 0, 0};
  bool has_peeked_ = false;
  unsigned char held_byte_ = 0;
  bool has_held_byte_ = false;
};

OperandResult ReadFailure(int error) {
  Buffer message(std::string_view("read /dev/stdin: "));
  const char* description = strerrordesc_np(error);
  if (description != nullptr && *description != '\0') {
    // The platform's descriptions start a sentence; here they end one.
    const char first = description[0];
    message.Append(first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first);
    message.Append(std::string_view(description + 1));
  } else {
    char digits[16];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), error).ptr;
    message.Append("errno ");
    message.Append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  return OperandResult::Failure(std::move(message));
}

// The token may be a whole line of digits: build the message in one piece,
// so that a long one is held once more and not several times over.
OperandResult OutOfRange(std::string_view token) {
  constexpr std::string_view kBefore = "std::from_chars: parsing \"";
  constexpr std::string_view kAfter = "\": value out of range";
  Buffer message;
  message.Reserve(kBefore.size() + token.size() + kAfter.size());
  message.Append(kBefore);
  message.Append(token);
  message.Append(kAfter);
  return OperandResult::Failure(std::move(message));
}

}  // namespace

OperandResult ReadOperand(ByteSource& source, std::uint64_t limit) {
  CharReader in(source, limit);

  Next next = in.Peek();
  while (next.Is(IsBlank)) {
    in.Take();
    next = in.Peek();
  }
  if (next.kind == Next::kError) return ReadFailure(next.error);
  if (next.kind == Next::kEnd) return OperandResult::Failure("EOF");
  if (next.c == U'\n') return OperandResult::Failure("unexpected newline");

  Buffer token;
  if (next.c == U'+' || next.c == U'-') {
    token.Append(static_cast<char>(next.c));
    in.Take();
    next = in.Peek();
    if (next.kind == Next::kError) return ReadFailure(next.error);
    if (next.kind == Next::kEnd) return OperandResult::Failure("EOF");
  }
  if (!next.Is(IsDigit)) return OperandResult::Failure("expected integer");
  do {
    token.Append(static_cast<char>(next.c));
    in.Take();
    next = in.Peek();
  } while (next.Is(IsDigit));
  if (next.kind == Next::kError) return ReadFailure(next.error);

  // The token is a sign and digits, so the only way to fail is its range.
  // from_chars takes no plus sign.
  std::string_view digits = token.view();
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
    return OutOfRange(token.view());
  }

  while (next.Is(IsBlank)) {
    in.Take();
    next = in.Peek();
  }
  if (next.kind == Next::kError) return ReadFailure(next.error);
  if (next.Is(U'\n')) {
    in.Take();
  } else if (next.kind == Next::kChar) {
    return OperandResult::Failure("expected newline");
  }
  return OperandResult::Value(value);
}

OperandResult ReadOperand() {
  StdinSource source;
  return ReadOperand(source, kCharacterLimit);
}

}  // namespace console
