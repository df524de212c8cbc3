// SPDX-License-Identifier: MIT
// A seccomp filter's classic BPF program run over one call, as the kernel
// would run it, instruction by instruction: the tests read add's program
// so, whether built here or read out of a running add.
#ifndef ADD_TESTS_SECCOMP_PROGRAM_H_
#define ADD_TESTS_SECCOMP_PROGRAM_H_

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// What one run of a classic BPF program over `data` came to.
struct Verdict {
  std::uint32_t action;  // the value returned
  bool looked_at_arguments;
};

// The instructions a seccomp filter may hold that the program uses: loads
// of a word of seccomp_data, jumps on a constant, returns of a constant.
// Anything else fails the test, as it would have to be taught here first.
template <typename Program>
Verdict Interpret(const Program& program, const seccomp_data& data) {
  Verdict verdict{0, false};
  std::uint32_t accumulator = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        if (op.k % 4 != 0 || op.k + 4 > sizeof data) {
          ADD_FAILURE() << "load out of seccomp_data at " << pc;
          return verdict;
        }
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k, 4);
        if (op.k >= offsetof(seccomp_data, args)) verdict.looked_at_arguments = true;
        break;
      }
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += accumulator == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += accumulator >= op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_K:
        verdict.action = op.k;
        return verdict;
      default:
        ADD_FAILURE() << "instruction " << op.code << " at " << pc << " is not known here";
        return verdict;
    }
  }
  ADD_FAILURE() << "the program runs off its end";
  return verdict;
}

#endif  // ADD_TESTS_SECCOMP_PROGRAM_H_
