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
  const auto at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(__u64) * arg);
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? at : at + 4;
}

constexpr sock_filter Statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter Load(std::uint32_t offset) {
  return Statement(BPF_LD | BPF_W | BPF_ABS, offset);
}

// Fills a program front to back; a jump names where it lands as an index,
// which is always further on, and becomes the offset classic BPF takes.
class Writer {
 public:
  constexpr explicit Writer(FilterProgram& program) : program_(program) {}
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
  FilterProgram& program_;
  std::size_t next_ = 0;
};

using Order = std::array<std::size_t, std::size(kAllowedCalls)>;

constexpr std::uint32_t NumberOf(std::size_t call) {
  return static_cast<std::uint32_t>(kAllowedCalls[call].number);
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
  const std::size_t mid = lo + (hi - lo) / 2;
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

// Evaluated once at compile time, below, so that a jump this code gets
// wrong fails the build.
constexpr Built Build() {
  Built built{{}, 0};
  FilterProgram& program = built.program;
  const std::size_t refused = program.size() - 2;
  const std::size_t allowed = program.size() - 1;
  Writer out(program);
  out.Put(Load(kArchitectureAt));
  out.Jump(BPF_JEQ, kFilterArchitecture, out.At() + 1, refused);
  // x86-64's second ABI, x32, shares its architecture and marks each of
  // its numbers with bit 30, which none of the table's has: the exact
  // comparisons below refuse all of them.
  out.Put(Load(kNumberAt));
  // Where each call goes once its number matched: to the allow, or to its
  // rule's instructions, which follow the search in the table's order.
  Order target{};
  std::size_t rule = out.At() + SearchLength(std::size(kAllowedCalls));
  for (std::size_t call = 0; call < std::size(kAllowedCalls); ++call) {
    const AllowedCall::Rule kind = kAllowedCalls[call].rule;
    target[call] = kind == AllowedCall::Rule::kAny ? allowed : rule;
    rule += RuleLength(kind);
  }
  Order order{};
  for (std::size_t call = 0; call < order.size(); ++call) order[call] = call;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return NumberOf(a) < NumberOf(b); });
  Search(out, order, target, 0, order.size(), refused);
  for (const AllowedCall& call : kAllowedCalls) {
    switch (call.rule) {
      case AllowedCall::Rule::kAny:
        break;
      case AllowedCall::Rule::kNoExec:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JSET, PROT_EXEC, refused, allowed);
        break;
      case AllowedCall::Rule::kIs:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JEQ, call.values[0], allowed, refused);
        break;
      case AllowedCall::Rule::kOneOf:
        out.Put(Load(LowWordOf(call.arg)));
        out.Jump(BPF_JEQ, call.values[0], allowed, out.At() + 1);
        out.Jump(BPF_JEQ, call.values[1], allowed, refused);
        break;
      case AllowedCall::Rule::kItself:
        out.Put(Load(LowWordOf(call.arg)));
        built.self_at = out.At();
        out.Jump(BPF_JEQ, 0, allowed, refused);  // the ID, set by a run
        break;
    }
  }
  if (out.At() != refused) std::abort();  // FilterLength() counts otherwise
  out.Put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kRefusedWith));
  out.Put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return built;
}
constexpr Built kBuilt = Build();

}  // namespace

FilterProgram MakeFilterProgram(pid_t self) {
  FilterProgram program = kBuilt.program;
  if (kBuilt.self_at != 0) program[kBuilt.self_at].k = static_cast<std::uint32_t>(self);
  return program;
}

// Once a filter is in, a coverage build can no longer open its count files:
// what runs after an install shows as unrun there, though the tests run it.
FilterInstall InstallFilter(const sock_filter* program, std::size_t length) {
  const sock_fprog fprog{static_cast<unsigned short>(length), const_cast<sock_filter*>(program)};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0) {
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
  // Before Linux 5.9 there is no close_range, and they stay open.
  static_cast<void>(syscall(SYS_close_range, 3U, ~0U, 0U));
}

void FilterSystemCalls() {
  const FilterProgram program = MakeFilterProgram(getpid());
  if (InstallFilter(program.data(), program.size()) == FilterInstall::kMalformed) {
    console::WriteAll(STDERR_FILENO,
                      "add: the kernel refuses the system-call filter as malformed\n");
    std::abort();
  }
}

}  // namespace confine
