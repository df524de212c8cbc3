// SPDX-License-Identifier: MIT
// The full-size character limit: a billion one-byte reads, so minutes of
// work. Labelled long; the default test command leaves it out.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "child.h"
#include "refusals.h"

namespace {

TEST(LongLineTest, BlanksPastTheCharacterLimitCountAsTheEnd) {
  const child::Pipe input = child::MakePipe();
  const child::Options options = child::Capturing(ADD_EXECUTABLE, input.read);
  const pid_t pid = child::Start(options);

  std::thread writer([&input] {
    const std::string blanks(1 << 20, ' ');
    // add takes the blanks one read at a time, so the pipe drains at its
    // pace: say how far it has got every few seconds, for a run that takes
    // minutes (ctest -V shows it as it comes).
    auto next_word = std::chrono::steady_clock::now();
    for (int mib = 0; mib < 1 << 10; ++mib) {
      if (std::chrono::steady_clock::now() >= next_word) {
        std::fprintf(stderr, "long_line: %4d of 1024 MiB of blanks sent\n", mib);
        next_word += std::chrono::seconds(5);
      }
      child::WriteFully(input.write, blanks);
    }
    std::fprintf(stderr, "long_line: 1024 of 1024 MiB of blanks sent\n");
    child::WriteFully(input.write, "5\n");
    close(input.write);
  });
  EXPECT_EQ(child::Wait(pid), "exit 1");
  writer.join();
  const std::string err = child::Contents(options.err);
  EXPECT_EQ(err.substr(err.size() < 20 ? 0 : 20), refusal::kEof + "\n");
  // Exactly 2^30 characters were taken; the digit and its line feed were not.
  EXPECT_EQ(child::Drain(input.read), "5\n");
  close(input.read);
  child::CloseOutputs(options);
}

TEST(LongLineTest, HundredMegabyteTokenIsQuotedWholeInBoundedMemory) {
  // add is started before the token is made: a child's peak memory counts
  // that of the process it was forked from.
  const child::Pipe input = child::MakePipe();
  const child::Options options = child::Capturing(ADD_EXECUTABLE, input.read);
  const pid_t pid = child::Start(options);
  close(input.read);
  const std::string token(100'000'000, '7');
  std::thread writer([&input, &token] {
    child::WriteFully(input.write, token);
    child::WriteFully(input.write, "\n");
    close(input.write);
  });
  EXPECT_EQ(child::Wait(pid), "exit 1");
  writer.join();
  const std::string err = child::Contents(options.err);
  EXPECT_EQ(err.substr(err.size() < 20 ? 0 : 20), refusal::OutOfRange(token) + "\n");
  // The token is held once: its message and its report line are built
  // around its own bytes. A few MiB more are the start-up of a process.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss * 1024L, static_cast<long>(token.size() * 105 / 100 + (8L << 20)));
  child::CloseOutputs(options);
}

}  // namespace
