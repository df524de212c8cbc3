// SPDX-License-Identifier: MIT
#include "console/operand.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>

#include "console/report.h"
#include "console/stream.h"

namespace console {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What the reader offers in place of a character at the end of the input and
// after a failed read: values past Unicode, so that no test of a character
// mistakes them for one.
constexpr char32_t kEnd = 0x110000;
constexpr char32_t kReadFailed = 0x110001;

// kBlanks as the reader walks it: in order, each range apart from the next,
// so that a scan can stop at the first range past the character.
constexpr bool InOrderAndApart() {
  for (std::size_t i = 0; i < std::size(kBlanks); ++i) {
    if (kBlanks[i].first > kBlanks[i].last || kBlanks[i].last >= kEnd) return false;
    if (kBlanks[i].first <= U'\n' && U'\n' <= kBlanks[i].last) return false;
    if (i > 0 && kBlanks[i - 1].last + 1 >= kBlanks[i].first) return false;
  }
  return true;
}
static_assert(InOrderAndApart(),
              "kBlanks: each range ascending, apart from the next, no line feed");

// The ASCII blanks of kBlanks, one flag a character: the common case costs
// one look.
struct AsciiBlanks {
  bool is[0x80];
};
constexpr AsciiBlanks MakeAsciiBlanks() {
  AsciiBlanks blanks{};
  for (const CharacterRange& range : kBlanks) {
    for (char32_t c = range.first; c <= range.last && c < 0x80; ++c) blanks.is[c] = true;
  }
  return blanks;
}
constexpr AsciiBlanks kAsciiBlanks = MakeAsciiBlanks();

// The first range of kBlanks past ASCII.
constexpr std::size_t FirstWide() {
  std::size_t i = 0;
  while (i < std::size(kBlanks) && kBlanks[i].last < 0x80) ++i;
  return i;
}
constexpr std::size_t kFirstWide = FirstWide();

// The blanks beyond ASCII, out of the way of the common case.
[[gnu::noinline]] bool IsWideBlank(char32_t c) {
  for (std::size_t i = kFirstWide; i < std::size(kBlanks); ++i) {
    if (c < kBlanks[i].first) return false;
    if (c <= kBlanks[i].last) return true;
  }
  return false;
}

// The white space that may surround an operand. The line feed ends the line
// and is handled apart.
bool IsBlank(char32_t c) { return c < 0x80 ? kAsciiBlanks.is[c] : IsWideBlank(c); }

bool IsDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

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

// Decodes UTF-8 from a byte source one character at a time and counts the
// characters taken against a limit. A character is looked at before it is
// taken; only taking counts. Each returns a character, kEnd, or kReadFailed
// with error() set.
class CharReader {
 public:
  CharReader(ByteSource& source, std::uint64_t limit) : source_(source), limit_(limit) {}

  // Looks at the first character. Call it once, before any Take.
  char32_t Look() { return taken_ < limit_ ? Decode() : kEnd; }

  // Takes the character last looked at and looks at the one after it.
  char32_t Take() {
    ++taken_;
    return Look();
  }

  [[nodiscard]] int error() const { return error_; }

 private:
  // 1 with a byte, 0 at the end of input, or -1 with error_ set.
  int ReadByte(unsigned char& byte) {
    const ssize_t count =
        Retried([this, &byte] { return source_.Read(byte); }, [this] { return source_.Await(); });
    if (count > 0) return 1;
    if (count == 0) return 0;
    error_ = errno;
    return -1;
  }

  char32_t Decode() {
    unsigned char byte = 0;
    const int status = ReadByte(byte);
    if (status <= 0) return status == 0 ? kEnd : kReadFailed;
    return byte < 0x80 ? byte : DecodeSequence(byte);
  }

  // The rest of a character whose first byte is not ASCII. A malformed or
  // cut-short sequence yields U+FFFD. The byte that broke it has been read,
  // and would start the next character, but no call looks past a U+FFFD:
  // it is neither a blank nor a digit, so it ends every line it is in.
  char32_t DecodeSequence(unsigned char first) {
    const Lead lead = ClassifyLead(first);
    if (lead.continuations == 0) return kReplacement;
    char32_t c = lead.bits;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    for (int i = 0; i < lead.continuations; ++i) {
      unsigned char byte = 0;
      const int status = ReadByte(byte);
      if (status < 0) return kReadFailed;
      if (status == 0) return kReplacement;
      if (byte < low || byte > high) return kReplacement;
      c = (c << 6) | (byte & 0x3FU);
      low = 0x80;
      high = 0xBF;
    }
    return c;
  }

  ByteSource& source_;
  const std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  int error_ = 0;
};

// "read /dev/stdin: " and what `error` means. Short enough to be held in the
// message's own object: it needs no memory, not even when the failure is
// that memory was refused.
Buffer ReadFailureMessage(int error) {
  Buffer message(std::string_view("read /dev/stdin: "));
  const char* description = strerrordesc_np(error);
  bool whole = true;
  if (description != nullptr && *description != '\0') {
    // The platform's descriptions start a sentence; here they end one.
    const char first = description[0];
    whole = message.Append(first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a')
                                                        : first) &&
            message.Append(std::string_view(description + 1));
  } else {
    char digits[16];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), error).ptr;
    whole = message.Append("errno ") &&
            message.Append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // (No description is longer than the object holds.)
  if (!whole) return Buffer(std::string_view("read /dev/stdin"));
  return message;
}

OperandResult ReadFailure(int error) {
  return OperandResult::FailedRead(ReadFailureMessage(error));
}

// A token too long for the memory there is reads as a read that failed for
// want of memory; it is no failed read call, though, but a refused line.
OperandResult MemoryRefusal() { return OperandResult::Refusal(ReadFailureMessage(ENOMEM)); }

// A count of characters as a size: where size_t is narrower than the count
// (on 32-bit machines), one it cannot hold becomes SIZE_MAX, which no buffer
// can grow by.
constexpr std::size_t SizeOrMax(std::uint64_t count) {
  return count < SIZE_MAX ? static_cast<std::size_t>(count) : SIZE_MAX;
}

// The token may be a whole line of digits: the message is made around its
// own bytes, never a copy of them, with the sign and leading zeros put back
// in front, as typed. Room for the report line's line feed is kept too, so
// that writing the line needs no memory.
constexpr std::string_view kOutOfRangeHead = "std::from_chars: parsing \"";
// The head and a sign go into the room the token keeps in front, and the
// report line's stamp then before them, with no move and no memory.
static_assert(kOutOfRangeHead.size() + 1 + kLongestStamp <= Buffer::kRoomInFront);

OperandResult OutOfRange(char sign, std::uint64_t zeros, Buffer digits) {
  const std::string_view head = kOutOfRangeHead;
  const std::string_view tail = "\": value out of range";
  if (!digits.Prepend(SizeOrMax(zeros), '0') ||
      (sign != 0 && !digits.Prepend(std::string_view(&sign, 1))) || !digits.Prepend(head) ||
      !digits.Append(tail) || !digits.Reserve(digits.view().size() + 1)) {
    return MemoryRefusal();
  }
  return OperandResult::Refusal(std::move(digits));
}

// A pipe or a file keeps the rest of a refused line for whoever reads on.
// On a terminal that is the shell, which would run it as a command, and so
// would it any line typed ahead as the next operand: discard whatever the
// terminal holds unread. That never waits, whatever the terminal's mode and
// whether or not the refused line was ever ended. Only while this process
// is in the terminal's foreground: a background job's discard would throw
// away what is typed for the job in front, and stop it by SIGTTOU.
void DiscardTypedAhead() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);  // fails where stdin is no terminal of ours
  if (foreground < 0 || foreground != getpgrp()) return;
  // Held off in case the job is sent to the background just now: the
  // discard must not stop the process.
  sigset_t hold;
  sigset_t before;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  if (sigprocmask(SIG_BLOCK, &hold, &before) != 0) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
  static_cast<void>(sigprocmask(SIG_SETMASK, &before, nullptr));
}

}  // namespace

OperandResult ReadOperand(ByteSource& source, std::uint64_t limit) {
  CharReader in(source, limit);

  char32_t next = in.Look();
  while (IsBlank(next)) next = in.Take();
  if (next == kReadFailed) return ReadFailure(in.error());
  if (next == kEnd) return OperandResult::Refusal("EOF");
  if (next == U'\n') return OperandResult::Refusal("unexpected newline");

  // The token as typed is its sign, its leading zeros and its significant
  // digits. The zeros are only counted, so that no valid line needs memory
  // for them however many there are.
  char sign = 0;
  if (next == U'+' || next == U'-') {
    sign = static_cast<char>(next);
    next = in.Take();
    if (next == kReadFailed) return ReadFailure(in.error());
    if (next == kEnd) return OperandResult::Refusal("EOF");
  }
  if (!IsDigit(next)) return OperandResult::Refusal("expected integer");
  std::uint64_t zeros = 0;
  while (next == U'0') {
    ++zeros;
    next = in.Take();
  }
  Buffer digits;
  while (IsDigit(next)) {
    if (!digits.Append(static_cast<char>(next))) return MemoryRefusal();
    next = in.Take();
  }
  if (next == kReadFailed) return ReadFailure(in.error());

  // The token is a sign and digits, so the only way to fail is its range:
  // the magnitude may reach 2^63 below zero and 2^63 - 1 above it.
  std::uint64_t magnitude = 0;
  const std::string_view significant = digits.view();
  const bool parsed =
      significant.empty() ||
      std::from_chars(significant.data(), significant.data() + significant.size(), magnitude).ec ==
          std::errc{};
  const bool fits =
      parsed && magnitude <= (sign == '-' ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1);
  if (!fits) return OutOfRange(sign, zeros, std::move(digits));
  // Unsigned negation wraps, and since C++20 the conversion keeps the bits.
  const auto value = static_cast<std::int64_t>(sign == '-' ? 0 - magnitude : magnitude);

  while (IsBlank(next)) next = in.Take();
  if (next == kReadFailed) return ReadFailure(in.error());
  // The line feed is taken by looking no further: nothing after it is read.
  if (next != kEnd && next != U'\n') return OperandResult::Refusal("expected newline");
  return OperandResult::Value(value);
}

OperandResult ReadOperand() {
  StdinSource source;
  OperandResult result = ReadOperand(source, kCharacterLimit);
  if (!result.ok() && !result.read_failed()) DiscardTypedAhead();
  return result;
}

}  // namespace console
