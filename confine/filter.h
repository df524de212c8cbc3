// SPDX-License-Identifier: MIT
// The system calls the program may still make once start-up is done, as a
// seccomp filter: what Landlock cannot see (sockets of every kind, memory
// made executable, other processes, descriptors it inherited) is closed
// here, whether or not the kernel has Landlock.
#ifndef ADD_CONFINE_FILTER_H_
#define ADD_CONFINE_FILTER_H_

#include <asm/ioctls.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <numeric>

namespace confine {

// One call of the allow-list: its number on the architecture built for, its
// name as strace and the manual page write it, what its arguments must be,
// and whether its first argument is a descriptor. An argument is compared
// as the low 32 bits, which is all the kernel reads of each one checked
// here (a descriptor, a request, a command, a process ID, flags).
struct AllowedCall {
  enum class Rule : std::uint8_t {
    kAny,       // every call
    kIs,        // argument `arg` is values[0]
    kIsOrPair,  // argument `arg` is values[0], or values[1] with argument arg + 1 values[2]
    kLacksHas,  // argument `arg` has no bit of values[0], argument arg + 1 every bit of values[1]
    kItself,    // argument `arg` is the process's own ID
  };
  long number;
  const char* name;
  Rule rule = Rule::kAny;
  unsigned arg = 0;
  std::array<std::uint32_t, 3> values{};
  bool on_descriptor = false;  // argument 0 is the descriptor acted on
};

// The calls a run makes once its filter is in force, and no other, as
// strace shows them in runs of every kind; each architecture's own numbers
// and, where its C library makes another call for the same job, names.
inline constexpr AllowedCall kAllowedCalls[] = {
    // The streams: one-byte reads, whole writes, and the C library's own
    // fatal messages (stack protector, fortify), written by writev.
    {SYS_read, "read", AllowedCall::Rule::kAny, 0, {}, true},
    {SYS_write, "write", AllowedCall::Rule::kAny, 0, {}, true},
    {SYS_writev, "writev", AllowedCall::Rule::kAny, 0, {}, true},
// The wait on a non-blocking stream, after the one query that tells it.
#ifdef SYS_poll
    {SYS_poll, "poll"},
#else
    {SYS_ppoll, "ppoll"},
#endif
#ifdef SYS_fcntl64
    {SYS_fcntl64, "fcntl64", AllowedCall::Rule::kIs, 1, {F_GETFL}, true},
#else
    {SYS_fcntl, "fcntl", AllowedCall::Rule::kIs, 1, {F_GETFL}, true},
#endif
    // The terminal: whose foreground it is, and the discard of typed input
    // after a refusal; never of the output queue.
    {SYS_ioctl, "ioctl", AllowedCall::Rule::kIsOrPair, 1, {TIOCGPGRP, TCFLSH, TCIFLUSH}, true},
#ifdef SYS_getpgrp
    {SYS_getpgrp, "getpgrp"},
#else
    {SYS_getpgid, "getpgid", AllowedCall::Rule::kIs, 0, {0}},  // its own group only
#endif
    // Memory, anonymous and never executable: the break (never refused: the
    // C library takes its raw result as the new break), and a long token's
    // mapping, grown where the kernel finds room, never moved onto another,
    // and given back where a refusal frees it. add has no thread whose heap
    // would change its protection: mprotect is refused.
    {SYS_brk, "brk"},
#if defined(SYS_mmap2)
    {SYS_mmap2, "mmap2", AllowedCall::Rule::kLacksHas, 2, {PROT_EXEC, MAP_ANONYMOUS}},
#elif defined(__s390x__)
    // s390x's mmap takes one pointer to its six arguments, in memory a
    // filter cannot read: the protection and flags go unchecked there.
    {SYS_mmap, "mmap"},
#else
    {SYS_mmap, "mmap", AllowedCall::Rule::kLacksHas, 2, {PROT_EXEC, MAP_ANONYMOUS}},
#endif
    {SYS_mremap, "mremap", AllowedCall::Rule::kIs, 3, {MREMAP_MAYMOVE}},
    {SYS_munmap, "munmap"},
    // Where GLIBC_TUNABLES asks for huge pages, the C library asks for them
    // on each new stretch of heap of their size.
    {SYS_madvise, "madvise", AllowedCall::Rule::kIs, 2, {MADV_HUGEPAGE}},
    // Signals: SIGPIPE set back to its default and taken, and the abort of
    // a broken invariant; sent to the process itself alone.
    {SYS_rt_sigaction, "rt_sigaction"},
    {SYS_rt_sigprocmask, "rt_sigprocmask"},
    {SYS_getpid, "getpid"},
    {SYS_gettid, "gettid"},
    {SYS_tgkill, "tgkill", AllowedCall::Rule::kItself, 0},
    // A wait in poll stopped and continued resumes through this call.
    {SYS_restart_syscall, "restart_syscall"},
    // The clock of the report line, where the vDSO does not serve it.
    {SYS_clock_gettime, "clock_gettime"},
#ifdef SYS_clock_gettime64
    {SYS_clock_gettime64, "clock_gettime64"},
#endif
    {SYS_exit_group, "exit_group"},
};

// The architecture as the kernel names it in each call's seccomp_data: a
// call made through another ABI of the same machine (i386's int 0x80 from
// x86-64, AArch32 code on 64-bit ARM, MIPS's o32 and n32 from n64, s390's
// 31-bit calls from s390x) carries another, and is refused.
#if defined(__x86_64__) && defined(__LP64__)
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_ARM;  // armel and armhf
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_MIPSEL;
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_MIPSEL64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__loongarch__) && __loongarch_grlen == 64
inline constexpr std::uint32_t kFilterArchitecture = AUDIT_ARCH_LOONGARCH64;
#else
#error "no seccomp architecture known for this target"
#endif

// The error number every other call fails with: the one a kernel gives for
// a call it lacks, which the C library takes as a plain failure (or falls
// back from, to a call that is refused in turn), never as a reason to stop.
inline constexpr int kRefusedWith = ENOSYS;

// The numbers are found by a binary search, down to runs of this many
// compared one by one.
inline constexpr std::size_t kCallsCompared = 3;

// How many instructions the search for one of `calls` numbers takes.
constexpr std::size_t SearchLength(std::size_t calls) {
  return calls <= kCallsCompared ? calls
                                 : 1 + SearchLength(calls / 2) + SearchLength(calls - calls / 2);
}

// How many instructions a call's rule on its arguments takes.
constexpr std::size_t RuleLength(AllowedCall::Rule rule) {
  switch (rule) {
    case AllowedCall::Rule::kAny:
      return 0;
    case AllowedCall::Rule::kIsOrPair:
      return 5;  // load, compare twice, load, compare
    case AllowedCall::Rule::kLacksHas:
      return 4;  // load, test, load, test
    case AllowedCall::Rule::kIs:
    case AllowedCall::Rule::kItself:
      return 2;  // load, test
  }
  return 0;
}

// Which descriptors a program lets the calls that take one act on: any, for
// a process that knows every descriptor it holds, or the standard streams
// alone, as add's own program does: that close_range said it closed the
// rest shows nothing, since a filter of its caller's may answer for it.
enum class Descriptors : std::uint8_t { kAny, kStandardOnly };

// How many instructions a call's checks take under `descriptors`.
constexpr std::size_t ChecksLength(const AllowedCall& call, Descriptors descriptors) {
  const bool checked = call.on_descriptor && descriptors == Descriptors::kStandardOnly;
  return (checked ? 2 : 0) + RuleLength(call.rule);  // load, compare
}

// How many instructions the program of kAllowedCalls takes.
constexpr std::size_t FilterLength(Descriptors descriptors) {
  // Load the architecture, check it, load the number, check it against the
  // highest; search; each call's checks; the two outcomes, refused and
  // allowed.
  return std::accumulate(std::begin(kAllowedCalls), std::end(kAllowedCalls),
                         4 + SearchLength(std::size(kAllowedCalls)) + 2,
                         [descriptors](std::size_t length, const AllowedCall& call) {
                           return length + ChecksLength(call, descriptors);
                         });
}

// The filter program for process `self`: it checks the architecture (and so
// refuses i386's calls from x86-64, and x32's), allows each call of
// kAllowedCalls whose arguments pass, and makes every other call fail with
// kRefusedWith. It never kills. Every call allowed without a look at its
// arguments ends at the one allow, so that the kernel can cache it as
// always allowed. To build that cache the kernel runs the program once for
// every number of every ABI it has; the binary search keeps each run, and
// each call whose arguments are looked at, to a handful of comparisons.
struct FilterProgram {
  std::array<sock_filter, FilterLength(Descriptors::kStandardOnly)> instructions;
  std::size_t length;
  [[nodiscard]] const sock_filter* data() const { return instructions.data(); }
  [[nodiscard]] std::size_t size() const { return length; }
  const sock_filter& operator[](std::size_t at) const { return instructions[at]; }
};
FilterProgram MakeFilterProgram(pid_t self, Descriptors descriptors = Descriptors::kAny);

// What installing a filter came to.
enum class FilterInstall {
  kInstalled,
  kUnavailable,  // the kernel (or an emulator) has no seccomp filters, or no memory for one
  kMalformed,    // the kernel has filters, and refused this program
};

// Installs `length` instructions at `program` for the rest of the process's
// life, keeping the kernel's own defence against speculation for filtered
// processes; needs no-new-privileges set first.
FilterInstall InstallFilter(const sock_filter* program, std::size_t length);

// Closes every descriptor but the three standard streams, where the kernel
// has close_range (Linux 5.9) and no filter of the caller's stands in its
// way: whatever a parent left open to add is none of its business.
void CloseInheritedDescriptors();

// Installs `length` instructions at `program` as InstallFilter does, and
// says on standard error, then aborts, where the kernel refuses them as
// malformed: a fault of the program's. Where the kernel has no seccomp
// filters, or no memory for another, or a filter already in force refuses
// the install, the process stays as it was, and nothing is said.
void EnforceFilter(const sock_filter* program, std::size_t length);

// Enforces the allow-list for this process, letting its calls act on the
// three standard streams alone, whatever else may still be open.
void FilterSystemCalls();

}  // namespace confine

#endif  // ADD_CONFINE_FILTER_H_
