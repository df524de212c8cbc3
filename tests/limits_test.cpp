// SPDX-License-Identifier: MIT
// The built add where the platform refuses it something: a full output,
// its memory, a file-size limit, a timeout.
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
using add_run::AwaitReadingStdin;
using add_run::kCounting;
using add_run::Unstamped;
using child::kClosed;

std::size_t FillPipe(int fd) {
  const std::string chunk(4096, 'f');
  std::size_t filled = 0;
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    for (;;) {
      const ssize_t count = write(fd, chunk.data(), size);
      if (count <= 0) break;
      filled += static_cast<std::size_t>(count);
    }
  }
  return filled;
}

// A line longer than a pipe holds goes into a non-blocking pipe in pieces:
// each write takes what fits, and the rest must follow.
TEST(FullOutputTest, LongLineArrivesWholeAcrossPartialWrites) {
  const std::string token(128 * 1024, '9');
  const child::Pipe err = child::MakePipe();
  ASSERT_EQ(fcntl(err.write, F_SETFL, O_NONBLOCK), 0);
  child::Options options = Add();
  options.in = child::MemoryFile(token + "\n");
  options.out = child::MemoryFile();
  options.err = err.write;
  const pid_t pid = child::Start(options);
  close(err.write);
  const std::string got = child::Drain(err.read);
  EXPECT_EQ(child::Wait(pid), "exit 1");
  const std::string want = refusal::OutOfRange(token) + "\n";
  ASSERT_EQ(got.size(), 20 + want.size()) << "the line was cut short";
  EXPECT_TRUE(Unstamped(got) == want) << got.substr(0, 60);
  close(err.read);
  close(options.in);
  close(options.out);
}

TEST(FullOutputTest, FullNonBlockingOutputIsWaitedFor) {
  for (const int fd : {1, 2}) {
    SCOPED_TRACE("fd " + std::to_string(fd));
    const child::Pipe full = child::MakePipe();
    ASSERT_EQ(fcntl(full.write, F_SETFL, O_NONBLOCK), 0);
    const std::size_t filled = FillPipe(full.write);
    child::Options options = Add();
    options.in = child::MemoryFile("3\n4\n");
    options.out = fd == 1 ? full.write : child::MemoryFile();
    options.err = fd == 2 ? full.write : child::MemoryFile();
    const pid_t pid = child::Start(options);
    close(full.write);

    // add has met the full pipe and waits for it to drain.
    AwaitBlockedInPoll(pid);
    const std::string got = child::Drain(full.read);
    EXPECT_EQ(child::Wait(pid), "exit 0");
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
    const std::string tail = got.substr(filled);
    if (fd == 1) {
      EXPECT_EQ(tail, "a = b = ");
    }
    if (fd == 2) {
      EXPECT_EQ(Unstamped(tail), "a + b = 7\n");
    }
    close(full.read);
    close(options.in);
    close(fd == 1 ? options.err : options.out);
  }
}

// What the platform refuses is a failed call like any other: a run under a
// limit or a setting that a machine, a service or a shell imposes ends with
// its own report line and status, and never by a signal, an abort or a wait
// of its own making.
// The memory add has for data once it waits at its first prompt, in
// bytes, as its status says: whatever its start-up took, with this C
// library and these settings.
rlim_t DataAtThePrompt() {
  const child::Pipe input = child::MakePipe();
  child::Options options = AddReading(input.read);
  const pid_t pid = child::Start(options);
  close(input.read);
  AwaitReadingStdin(pid, -1);
  const rlim_t data = child::DataOf(pid);
  close(input.write);
  EXPECT_EQ(child::Wait(pid), "exit 1");  // EOF
  child::CloseOutputs(options);
  EXPECT_GT(data, 0u);
  return data;
}

TEST(LimitsTest, EveryRunEndsWithItsLineAndStatus) {
  const bool emulated = add_run::Emulated();
  // What add has at its prompt and 64 KiB more: a token held whole would
  // need 4 MiB more.
  constexpr rlim_t kMore = rlim_t{64} << 10;
  constexpr std::size_t kLong = std::size_t{4} << 20;
  const std::string earlier(1024, 'e');  // a log already at its limit of 1 KiB
  const std::string line_start = "0000/00/00 00:00:00 " + refusal::kExpectedInteger + "\n";
  enum class Setting {
    kMemory,
    kStderrSize,
    kStdoutSize,
    kSendTimeout,
    kReceiveTimeout,
    kNoFilesToWait
  };
  const struct {
    const char* name;
    Setting setting;
    std::string input;
    rlim_t room;  // for the file-size rows: how far the file may still grow
    std::string report;
    std::string status;
  } cases[] = {
      // Leading zeros are counted, not stored: no valid line needs memory.
      {"4 Mi zeros and a 7, with 64 KiB of data to spare", Setting::kMemory,
       std::string(kLong, '0') + "7\n4\n", 0, "a + b = 11\n", "exit 0"},
      {"4 Mi nines, with 64 KiB of data to spare", Setting::kMemory,
       std::string(kLong, '9') + "\n4\n", 0, refusal::ReadFailed("cannot allocate memory") + "\n",
       "exit 1"},
      {"a log of stderr at its size limit", Setting::kStderrSize, "x\n", 0, "", "exit 1"},
      {"a log of stderr with 10 bytes left", Setting::kStderrSize, "x\n", 10, "", "exit 1"},
      {"stdout at its size limit", Setting::kStdoutSize, "3\n4\n", 0, "a + b = 7\n", "exit 0"},
      {"a full socket with a send timeout as stdout", Setting::kSendTimeout, "3\n4\n", 0,
       "a + b = 7\n", "exit 0"},
      {"a silent socket with a receive timeout as stdin", Setting::kReceiveTimeout, "", 0,
       refusal::ReadFailed("resource temporarily unavailable") + "\n", "exit 1"},
      // With no descriptor to be had, the kernel refuses even the wait.
      {"a non-blocking stdin with nothing yet, and no open files allowed", Setting::kNoFilesToWait,
       "", 0, refusal::ReadFailed("invalid argument") + "\n", "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit would hold the emulator's or the sanitizer's own memory too;
    // a coverage build's add needs memory and room in files for its counts.
    if (c.setting == Setting::kMemory && (emulated || ADD_SANITIZED || kCounting)) continue;
    // An emulator opens add's file itself, a sanitized add its libraries;
    // counts are written to files.
    if (c.setting == Setting::kNoFilesToWait && (emulated || ADD_SANITIZED || kCounting)) continue;
    if ((c.setting == Setting::kStderrSize || c.setting == Setting::kStdoutSize) && kCounting) {
      continue;
    }
    child::Options options = Add();
    options.in = child::MemoryFile(c.input);
    options.out = child::MemoryFile();
    options.err = child::MemoryFile();
    std::vector<int> ours = {options.in, options.out, options.err};
    if (c.setting == Setting::kMemory) {
      static const rlim_t data = DataAtThePrompt();
      options.limits.emplace_back(RLIMIT_DATA, data + kMore);
    }
    const bool sized = c.setting == Setting::kStderrSize || c.setting == Setting::kStdoutSize;
    const int log = c.setting == Setting::kStderrSize ? options.err : options.out;
    if (sized) {
      child::WriteFully(log, earlier);
      ASSERT_EQ(fcntl(log, F_SETFL, O_APPEND), 0);
      options.limits.emplace_back(RLIMIT_FSIZE, earlier.size() + c.room);
    }
    // A socket whose owner set a timeout on it, and left it in blocking
    // mode; for the send timeout its buffer is full.
    int sockets[2] = {-1, -1};
    std::size_t filled = 0;
    if (c.setting == Setting::kSendTimeout || c.setting == Setting::kReceiveTimeout) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
      const timeval timeout{0, 50'000};
      const int option = c.setting == Setting::kSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO;
      ASSERT_EQ(setsockopt(sockets[0], SOL_SOCKET, option, &timeout, sizeof timeout), 0);
      (c.setting == Setting::kSendTimeout ? options.out : options.in) = sockets[0];
      const std::string chunk(4096, 'f');
      for (ssize_t sent = 1; c.setting == Setting::kSendTimeout && sent > 0;) {
        sent = send(sockets[0], chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (sent > 0) filled += static_cast<std::size_t>(sent);
      }
      ours.push_back(sockets[1]);
    }
    if (c.setting == Setting::kNoFilesToWait) {
      const child::Pipe empty = child::MakePipe();
      ASSERT_EQ(fcntl(empty.read, F_SETFL, O_NONBLOCK), 0);
      close(options.in);
      options.in = empty.read;
      ours = {empty.read, empty.write, options.out, options.err};
      options.limits.emplace_back(RLIMIT_NOFILE, 0);
    }
    const pid_t pid = child::Start(options);
    if (sockets[0] >= 0) close(sockets[0]);
    EXPECT_EQ(child::WaitWhileProgressing(pid), c.status);
    if (c.setting == Setting::kStderrSize) {
      // Whatever part of the line fits is written, and nothing more.
      std::string grown = child::Contents(options.err).substr(earlier.size());
      std::replace_if(
          grown.begin(), grown.end(), [](char byte) { return byte >= '0' && byte <= '9'; }, '0');
      EXPECT_EQ(grown, line_start.substr(0, static_cast<std::size_t>(c.room)));
    } else {
      EXPECT_EQ(Unstamped(child::Contents(options.err)), c.report);
    }
    if (c.setting == Setting::kStdoutSize) {
      EXPECT_EQ(child::Contents(options.out), earlier) << "a prompt went past the limit";
    }
    if (c.setting == Setting::kSendTimeout) {
      // The socket was full, and the prompts were given up.
      EXPECT_GT(filled, 0u);
      EXPECT_EQ(child::Drain(sockets[1]), std::string(filled, 'f'));
    }
    for (const int fd : ours) close(fd);
  }
}

}  // namespace
