// SPDX-License-Identifier: MIT
#include "confine/filter.h"

#include <linux/seccomp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "console/stream.h"

namespace confine {
namespace {

constexpr std::uint32_t kNumberAt = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchitectureAt = offsetof(seccomp_data, arch);
// The low 32 bits of argument `arg`, wherever the machine's byte order puts
// them.
constexpr std::uint32_t LowWordOf(unsigned arg) {
  const auto at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + (sizeof(__u64) * arg));
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? at : at + 4;
}

constexpr sock_filter Statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter Load(std::uint32_t offset) {
  return Statement(BPF_LD | BPF_W | BPF_ABS, offset);
}

// Fills a program front to back; a jump names where it lands as an index,
// which is always further on, and becomes the offset classic BPF takes.
using Instructions = decltype(FilterProgram::instructions);
class Writer {
 public:
  constexpr explicit Writer(Instructions& program) : program_(program) {}
  [[nodiscard]] constexpr std::size_t At() const { return next_; }
  constexpr void Put(sock_filter instruction) { program_[next_++] = instruction; }
  // Jumps to `yes` where the test holds, else to `no`.
  constexpr void Jump(std::uint16_t test, std::uint32_t k, std::size_t yes, std::size_t no) {
    Put({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), Offset(yes), Offset(no), k});
  }

 private:
  [[nodiscard]] constexpr std::uint8_t Offset(std::size_t to) const {
    // Offsets count from the next instruction, forward only, in one byte.
    if (to <= next_ || to - next_ - 1 > 255) std::abort();
    return static_cast<std::uint8_t>(to - next_ - 1);
  }
  Instructions& program_;
  std::size_t next_ = 0;
};

using Order = std::array<std::size_t, std::size(kAllowedCalls)>;

constexpr std::uint32_t NumberOf(std::size_t call) {
  return static_cast<std::uint32_t>(kAllowedCalls[call].number);
}

constexpr std::uint32_t HighestNumber() {
  std::uint32_t highest = 0;
  for (std::size_t call = 0; call < std::size(kAllowedCalls); ++call) {
    highest = std::max(highest, NumberOf(call));
  }
  return highest;
}

// The search for the numbers of the calls order[lo] to order[hi - 1],
// sorted by number: where one matches, on to `target` of that call; where
// none does, on to `refused`.
constexpr void Search(Writer& out, const Order& order, const Order& target, std::size_t lo,
                      std::size_t hi, std::size_t refused) {
  if (hi - lo <= kCallsCompared) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t next = i + 1 == hi ? refused : out.At() + 1;
      out.Jump(BPF_JEQ, NumberOf(order[i]), target[order[i]], next);
    }
    return;
  }
  const std::size_t mid = lo + ((hi - lo) / 2);
  const std::size_t upper = out.At() + 1 + SearchLength(mid - lo);
  out.Jump(BPF_JGE, NumberOf(order[mid]), upper, out.At() + 1);
  Search(out, order, target, lo, mid, refused);
  Search(out, order, target, mid, hi, refused);
}

// The program, and where in it stands the one comparison with the
// process's own ID, which a run sets; 0 where no rule names the process.
struct Built {
  FilterProgram program;
  std::size_t self_at;
};

// Evaluated once for each kind of program at compile time, below, so that a
// jump this code gets wrong fails the build.
constexpr Built Build(Descriptors descriptors) {
  Built built{{{}, FilterLength(descriptors)}, 0};
  Instructions& program = built.program.instructions;
  const std::size_t refused = built.program.length - 2;
  const std::size_t allowed = built.program.length - 1;
  Writer out(program);
  out.Put(Load(kArchitectureAt));
  out.Jump(BPF_JEQ, kFilterArchitecture, out.At() + 1, refused);
  out.Put(Load(kNumberAt));
  // Past the highest number of the table, refused at once: the kernel runs
  // the program for every number of every ABI to learn which are always
  // allowed, and most are past it. x86-64's second ABI, x32, shares its
  // architecture and marks each of its numbers with bit 30: all past it.
  out.Jump(BPF_JGE, HighestNumber() + 1, refused, out.At() + 1);
  // Where each call goes once its number matched: to the allow, or to its
  // checks' instructions, which follow the search in the table's order.
  Order target{};
  std::size_t checks = out.At() + SearchLength(std::size(kAllowedCalls));
  for (std::size_t call = 0; call < std::size(kAllowedCalls); ++call) {
    const std::size_t length = ChecksLength(kAllowedCalls[call], descriptors);
    target[call] = length == 0 ? allowed : checks;
    checks += length;
  }
  Order order{};
  for (std::size_t call = 0; call < order.size(); ++call) order[call] = call;
  std::ranges::sort(order, [](std::size_t a, std::size_t b) { return NumberOf(a) < NumberOf(b); });
  Search(out, order, target, 0, order.size(), refused);
  for (const AllowedCall& call : kAllowedCalls) {
    if (ChecksLength(call, descriptors) == 0) continue;
    // Each check passes on to the next instruction; the last one's pass is
    // the allow.
    const std::size_t end = out.At() + ChecksLength(call, descriptors);
    const auto pass = [&out, end, allowed] { return out.At() + 1 == end ? allowed : out.At() + 1; };
    if (call.on_descriptor && descriptors == Descriptors::kStandardOnly) {
      out.Put(Load(LowWordOf(0)));
      out.Jump(BPF_JGE, STDERR_FILENO + 1, refused, pass());
    }
    switch (call.rule) {
      case AllowedCall::Rule::kAny:
        break;
      case AllowedCall::Rule::kIs:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JEQ, call.values[0], pass(), refused);
        break;
      case AllowedCall::Rule::kIsOrPair:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JEQ, call.values[0], allowed, out.At() + 1);
        out.Jump(BPF_JEQ, call.values[1], out.At() + 1, refused);
        out.Put(Load(LowWordOf(call.arg + 1)));
        out.Jump(BPF_JEQ, call.values[2], allowed, refused);
        break;
      case AllowedCall::Rule::kLacksHas:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JSET, call.values[0], refused, out.At() + 1);
        out.Put(Load(LowWordOf(call.arg + 1)));
        // JSET tests some bit: the rule's single bit, or every bit of it.
        if ((call.values[1] & (call.values[1] - 1)) != 0) std::abort();
        out.Jump(BPF_JSET, call.values[1], allowed, refused);
        break;
      case AllowedCall::Rule::kItself:
        out.Put(Load(LowWordOf(call.arg)));
        built.self_at = out.At();
        out.Jump(BPF_JEQ, 0, allowed, refused);  // the ID, set by a run
        break;
    }
    if (out.At() != end) std::abort();  // ChecksLength() counts otherwise
  }
  if (out.At() != refused) std::abort();  // FilterLength() counts otherwise
  out.Put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kRefusedWith));
  out.Put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return built;
}
constexpr Built kBuilt[] = {Build(Descriptors::kAny), Build(Descriptors::kStandardOnly)};

}  // namespace

FilterProgram MakeFilterProgram(pid_t self, Descriptors descriptors) {
  const Built& built = kBuilt[static_cast<std::size_t>(descriptors)];
  FilterProgram program = built.program;
  if (built.self_at != 0) program.instructions[built.self_at].k = static_cast<std::uint32_t>(self);
  return program;
}

// Built with ADD_FILTER_LOG, the kernel logs each call the filter refuses,
// as an audit record, the answer still ENOSYS: where a new C library's call
// shows itself.
#if ADD_FILTER_LOG
constexpr unsigned int kInstallFlags = SECCOMP_FILTER_FLAG_LOG;
#else
constexpr unsigned int kInstallFlags = 0;
#endif

// Once a filter is in, a coverage build can no longer open its count files:
// what runs after an install shows as unrun there, though the tests run it.
FilterInstall InstallFilter(const sock_filter* program, std::size_t length) {
  const sock_fprog fprog{static_cast<unsigned short>(length), const_cast<sock_filter*>(program)};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, kInstallFlags, &fprog) == 0) {
    return FilterInstall::kInstalled;
  }
  // EINVAL is a malformed program only where the kernel takes filters at
  // all, which it tells when asked whether it has the action ours return.
  if (errno != EINVAL) return FilterInstall::kUnavailable;  // ENOSYS, ENOMEM, EFAULT...
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0
             ? FilterInstall::kMalformed
             : FilterInstall::kUnavailable;
}

void CloseInheritedDescriptors() {
  // Where it fails, or a caller's filter answers for it, they stay open, and
  // the filter keeps the calls off them: a loop of close up to the
  // descriptor limit would miss those opened above a limit since lowered.
  syscall(SYS_close_range, 3U, ~0U, 0U);
}

void EnforceFilter(const sock_filter* program, std::size_t length) {
  if (InstallFilter(program, length) == FilterInstall::kMalformed) {
    console::WriteAll(STDERR_FILENO,
                      "add: the kernel refuses the system-call filter as malformed\n");
    std::abort();
  }
}

void FilterSystemCalls() {
  const FilterProgram program = MakeFilterProgram(getpid(), Descriptors::kStandardOnly);
  EnforceFilter(program.data(), program.size());
}

}  // namespace confine
