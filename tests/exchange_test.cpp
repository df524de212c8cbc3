// SPDX-License-Identifier: MIT
// The built add as a process: the bytes on each stream, the exit status or
// signal, and where standard input is left.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "add_run.h"
#include "child.h"
#include "refusals.h"

namespace {

using add_run::Add;
using add_run::AddReading;
using add_run::AwaitBlockedInPoll;
using add_run::Outputs;
using add_run::ReadWithin;
using add_run::RunAdd;
using add_run::Unstamped;
using child::kClosed;

struct ExchangeCase {
  std::string input;
  std::string out;
  std::string report;  // the report line after its stamp
  std::string status;
};

TEST(ExchangeTest, PromptsReportAndExitStatus) {
  const ExchangeCase cases[] = {
      {"3\n4\n", "a = b = ", "a + b = 7\n", "exit 0"},
      {"9223372036854775807\n1\n", "a = b = ", "a + b = -9223372036854775808\n", "exit 0"},
      {"-9223372036854775808\n-1\n", "a = b = ", "a + b = 9223372036854775807\n", "exit 0"},
      {"-5\n5\n", "a = b = ", "a + b = 0\n", "exit 0"},
      {"  +7 \r\n-0010", "a = b = ", "a + b = -3\n", "exit 0"},
      {"x\n4\n", "a = ", refusal::kExpectedInteger + "\n", "exit 1"},
      {"3\nx\n", "a = b = ", refusal::kExpectedInteger + "\n", "exit 1"},
      {"", "a = ", refusal::kEof + "\n", "exit 1"},
      {"5", "a = b = ", refusal::kEof + "\n", "exit 1"},
      {"\n3\n", "a = ", refusal::kUnexpectedNewline + "\n", "exit 1"},
      {"3\n12 34\n", "a = b = ", refusal::kExpectedNewline + "\n", "exit 1"},
      {"99999999999999999999\n1\n", "a = ", refusal::OutOfRange("99999999999999999999") + "\n",
       "exit 1"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const Outputs run = RunAdd(c.input);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Unstamped(run.err), c.report);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST(ExchangeTest, ArgumentsChangeNothing) {
  const std::vector<std::string> argument_lists[] = {
      {"--help"}, {"-h"}, {"--version"}, {"5", "x", "-"}, {""}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outputs run = RunAdd("3\n4\n", args);
    EXPECT_EQ(run.out, "a = b = ");
    EXPECT_EQ(Unstamped(run.err), "a + b = 7\n");
    EXPECT_EQ(run.status, "exit 0");
  }
}

// What add leaves in standard input for the next reader, from a file it
// shares with its parent (read on from the offset it left) and from a pipe:
// all past the second line, or past the byte that refused a line.
TEST(StreamPositionTest, WhatFollowsIsLeftForTheNextReader) {
  enum class Stream { kFile, kPipe };
  const struct {
    Stream stream;
    std::string input;
    const char* status;
    std::string report;
    std::string left;
  } cases[] = {
      {Stream::kFile, "3\n4\nrest\n", "exit 0", "a + b = 7\n", "rest\n"},
      {Stream::kFile, "  3 \r\n\t4 \nrest", "exit 0", "a + b = 7\n", "rest"},
      {Stream::kFile, "3\n4", "exit 0", "a + b = 7\n", ""},
      {Stream::kFile, "3\n4\n", "exit 0", "a + b = 7\n", ""},
      {Stream::kFile, "abc\nrest\n", "exit 1", refusal::kExpectedInteger + "\n", "bc\nrest\n"},
      {Stream::kPipe, "3\n4\nrest\nmore", "exit 0", "a + b = 7\n", "rest\nmore"},
      {Stream::kPipe, "abc\nrest\n", "exit 1", refusal::kExpectedInteger + "\n", "bc\nrest\n"},
      {Stream::kPipe, "12 x y\nrest\n", "exit 1", refusal::kExpectedNewline + "\n", " y\nrest\n"},
      {Stream::kPipe, "-\nrest\n", "exit 1", refusal::kExpectedInteger + "\n",
       "rest\n"},  // its line feed read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.stream == Stream::kFile ? "file " : "pipe ") + testing::PrintToString(c.input));
    int in = -1;
    if (c.stream == Stream::kFile) {
      in = child::MemoryFile(c.input);
    } else {
      const child::Pipe pipe = child::MakePipe();
      child::WriteFully(pipe.write, c.input);
      close(pipe.write);
      in = pipe.read;
    }
    child::Options options = AddReading(in);
    EXPECT_EQ(child::Wait(child::Start(options)), c.status);
    EXPECT_EQ(Unstamped(child::Contents(options.err)), c.report);
    EXPECT_EQ(child::Drain(in), c.left);
    close(in);
    child::CloseOutputs(options);
  }
}

TEST(StreamPositionTest, LongLinesArriveWholeThroughAPipe) {
  const child::Pipe input = child::MakePipe();
  child::Options options = AddReading(input.read);
  const pid_t pid = child::Start(options);
  close(input.read);
  // Past 2^20 characters before the digit: far more than a pipe holds, and
  // more than a character limit cut short would let through.
  const std::string blanks((1 << 20) + 4096, ' ');
  const std::string short_blanks(256 * 1024, ' ');
  // A reader that gives up early must fail the test below, not end it.
  const sighandler_t old_action = signal(SIGPIPE, SIG_IGN);
  try {
    child::WriteFully(input.write, blanks + "5\n" + short_blanks + "-2" + short_blanks + "\n");
  } catch (const std::runtime_error& refused) {
    ADD_FAILURE() << refused.what();
  }
  signal(SIGPIPE, old_action);
  close(input.write);
  EXPECT_EQ(child::Wait(pid), "exit 0");
  EXPECT_EQ(Unstamped(child::Contents(options.err)), "a + b = 3\n");
  child::CloseOutputs(options);
}

TEST(StdinTest, UnreadableInputIsReported) {
  struct {
    int in;
    std::string report;
  } const cases[] = {
      {open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), refusal::ReadFailed("is a directory") + "\n"},
      {kClosed, refusal::ReadFailed("bad file descriptor") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    child::Options options = AddReading(c.in);
    EXPECT_EQ(child::Wait(child::Start(options)), "exit 1");
    EXPECT_EQ(child::Contents(options.out), "a = ");
    EXPECT_EQ(Unstamped(child::Contents(options.err)), c.report);
    if (c.in != kClosed) close(c.in);
    child::CloseOutputs(options);
  }
}

TEST(StdinTest, NonBlockingInputFedLateIsWaitedFor) {
  const child::Pipe input = child::MakePipe();
  ASSERT_EQ(fcntl(input.read, F_SETFL, O_NONBLOCK), 0);
  const child::Pipe output = child::MakePipe();
  child::Options options = Add();
  options.in = input.read;
  options.out = output.write;
  options.err = child::MemoryFile();
  const pid_t pid = child::Start(options);
  close(input.read);
  close(output.write);

  // Each operand arrives only once add, asking for it, has found the pipe
  // empty and sleeps in poll: waiting, not retrying the read at once.
  EXPECT_EQ(ReadWithin(pid, output.read, "a = "), "a = ");
  AwaitBlockedInPoll(pid);
  child::WriteFully(input.write, "3\n");
  EXPECT_EQ(ReadWithin(pid, output.read, "b = "), "b = ");
  AwaitBlockedInPoll(pid);
  child::WriteFully(input.write, "4\n");
  close(input.write);

  EXPECT_EQ(child::Wait(pid), "exit 0");
  EXPECT_EQ(Unstamped(child::Contents(options.err)), "a + b = 7\n");
  close(output.read);
  close(options.err);
}

struct BrokenPipeCase {
  int fd;  // the standard descriptor whose reader is gone
  child::PipeSignal sigpipe;
};

TEST(BrokenPipeTest, EndsTheProcessBySigpipeWhateverItInherited) {
  const BrokenPipeCase cases[] = {
      {1, child::PipeSignal::kDefault}, {1, child::PipeSignal::kIgnored},
      {1, child::PipeSignal::kBlocked}, {2, child::PipeSignal::kDefault},
      {2, child::PipeSignal::kIgnored}, {2, child::PipeSignal::kBlocked},
  };
  for (const BrokenPipeCase& c : cases) {
    SCOPED_TRACE("fd " + std::to_string(c.fd) + " sigpipe " +
                 std::to_string(static_cast<int>(c.sigpipe)));
    const child::Pipe broken = child::MakePipe();
    close(broken.read);
    child::Options options = Add();
    options.sigpipe = c.sigpipe;
    options.in = child::MemoryFile("3\n4\n");
    options.out = c.fd == 1 ? broken.write : child::MemoryFile();
    options.err = c.fd == 2 ? broken.write : child::MemoryFile();
    EXPECT_EQ(child::Wait(child::Start(options)), "signal " + std::to_string(SIGPIPE));
    // Nothing goes on after the first prompt is refused.
    if (c.fd == 1) {
      EXPECT_EQ(child::Contents(options.err), "");
    }
    if (c.fd == 2) {
      EXPECT_EQ(child::Contents(options.out), "a = b = ");
    }
    close(options.in);
    child::CloseOutputs(options);
  }
}

// The first process of a PID namespace (a container without an init) is
// never ended by a signal it raises on itself: there the broken pipe ends
// the run at once with the status a shell shows for SIGPIPE, before
// anything more is read.
TEST(BrokenPipeTest, EndsTheFirstProcessOfAPidNamespaceWithItsStatus) {
  if (add_run::Emulated()) {
    GTEST_SKIP() << "add runs through " << child::Emulator()
                 << " here, which, as the first process of a PID namespace, waits for ever "
                    "for the signal that the kernel never delivers it";
  }
  for (const int fd : {1, 2}) {
    SCOPED_TRACE("fd " + std::to_string(fd));
    const child::Pipe broken = child::MakePipe();
    close(broken.read);
    child::Options options = Add();
    options.first_of_pid_namespace = true;
    options.sigpipe = child::PipeSignal::kIgnored;
    options.in = child::MemoryFile("3\n4\nrest\n");
    options.out = fd == 1 ? broken.write : child::MemoryFile();
    options.err = fd == 2 ? broken.write : child::MemoryFile();
    // (The child waits for add the whole time: the wait cannot be watched.)
    const std::string status = child::Wait(child::Start(options));
    if (status == "exit " + std::to_string(child::kNoPidNamespace)) {
      GTEST_SKIP() << "no PID namespace can be made here";
    }
    EXPECT_EQ(status, "exit " + std::to_string(128 + SIGPIPE));
    // Standing where the run ended: at the first prompt, nothing read; at
    // the report, both lines and no more.
    EXPECT_EQ(lseek(options.in, 0, SEEK_CUR), fd == 1 ? 0 : 4);
    EXPECT_EQ(child::Contents(fd == 1 ? options.err : options.out), fd == 1 ? "" : "a = b = ");
    close(options.in);
    child::CloseOutputs(options);
  }
}

TEST(ClosedOutputTest, ExitStatusStandsWithoutStderrOrStdout) {
  const ExchangeCase cases[] = {
      {"3\n4\n", "a = b = ", "a + b = 7\n", "exit 0"},
      {"x\n", "a = ", refusal::kExpectedInteger + "\n", "exit 1"},
      {"3\nx\n", "a = b = ", refusal::kExpectedInteger + "\n", "exit 1"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    child::Options options = Add();
    options.in = child::MemoryFile(c.input);
    options.out = child::MemoryFile();
    EXPECT_EQ(child::Wait(child::Start(options)), c.status) << "stderr closed";
    EXPECT_EQ(child::Contents(options.out), c.out);
    close(options.out);

    lseek(options.in, 0, SEEK_SET);
    options.out = kClosed;
    options.err = child::MemoryFile();
    EXPECT_EQ(child::Wait(child::Start(options)), c.status) << "stdout closed";
    EXPECT_EQ(Unstamped(child::Contents(options.err)), c.report);
    close(options.in);
    close(options.err);
  }
}

}  // namespace
