// SPDX-License-Identifier: MIT
// The built add at a terminal of its own, in each mode a program may leave
// it in, in the foreground and in the background.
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
using add_run::AwaitReadingStdin;
using add_run::ReadsDone;
using add_run::ReadWithin;
using add_run::Unstamped;
using child::kClosed;

// The modes a program may leave a terminal in for add: line by line with
// editing (canonical), key by key with signals and the CR-to-LF mapping
// kept (cbreak, stty -icanon), and key by key with nothing done to the
// bytes at all (raw, where Enter sends a carriage return).
enum class Mode { kCanonical, kCbreak, kRaw };

const char* Name(Mode mode) {
  switch (mode) {
    case Mode::kCanonical:
      return "canonical";
    case Mode::kCbreak:
      return "cbreak";
    case Mode::kRaw:
      return "raw";
  }
  return "?";
}

void SetMode(int device, Mode mode) {
  termios settings{};
  ASSERT_EQ(tcgetattr(device, &settings), 0);
  settings.c_iflag |= ICRNL;
  settings.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  settings.c_cc[VEOF] = '\x04';
  if (mode != Mode::kCanonical) {
    if (mode == Mode::kRaw) cfmakeraw(&settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
  }
  ASSERT_EQ(tcsetattr(device, TCSANOW, &settings), 0);
}

// How many of `typed` a terminal in `mode` hands to a reader at once: in
// canonical mode only what a line feed, a carriage return or an end of
// file (Ctrl-D, which is not handed over itself) has completed.
int Deliverable(Mode mode, const std::string& typed) {
  if (mode != Mode::kCanonical) return static_cast<int>(typed.size());
  int complete = 0;
  int line = 0;
  for (const char key : typed) {
    if (key == '\x04') {
      complete += line;
      line = 0;
    } else if (key == '\n' || key == '\r') {
      complete += line + 1;
      line = 0;
    } else {
      ++line;
    }
  }
  return complete;
}

// Waits until `device` holds `count` bytes for its reader: the terminal
// takes typed keys in asynchronously.
void AwaitQueued(int device, int count) {
  int queued = -1;
  for (int still = 0; (ioctl(device, FIONREAD, &queued) != 0 || queued != count) &&
                      still < child::Watch::kStillLooks;) {
    const int before = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = -1;
    still = ioctl(device, FIONREAD, &now) == 0 && now == before ? still + 1 : 0;
  }
  ASSERT_EQ(queued, count) << "the terminal did not take the keys";
}

// Everything the terminal still holds for its next reader, as a shell would
// see it once its line editor takes the terminal out of canonical mode.
std::string LeftForTheShell(int device) {
  termios settings{};
  tcgetattr(device, &settings);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  tcsetattr(device, TCSANOW, &settings);
  std::string left;
  char buffer[256];
  for (ssize_t count; (count = read(device, buffer, sizeof buffer)) > 0;) {
    left.append(buffer, static_cast<std::size_t>(count));
  }
  return left;
}

struct Keys {
  const char* after;  // the prompt add shows, then waits, before these are typed; "" types ahead
  std::string typed;
};

// Where add stands to its terminal.
enum class Job {
  kForeground,          // the foreground of the terminal's session
  kStopped,             // a background job as a shell starts it (add &): SIGTTIN stops it
  kBackground,          // a background job that ignores SIGTTIN, as after trap '' TTIN
  kBackgroundIgnoring,  // the same, ignoring SIGTTOU too
  kWriteOnly,           // the foreground, its standard input opened write-only
  kNotItsTerminal,      // standard input a terminal that is not add's controlling one
};

struct TerminalCase {
  Mode mode;
  std::vector<Keys> keys;
  std::string report;
  std::string status;
  std::string left;  // what the shell reads next
  Job job = Job::kForeground;
  // The prompts go to the terminal too, where they wait to be read when the
  // refusal discards what was typed: the discard keeps them.
  bool prompts_on_terminal = false;
};

// A refused line at a terminal is reported at once, whatever the mode and
// whether or not its line was ended, and nothing typed as an operand is
// left for the shell, which would run it: neither the rest of the refused
// line nor a line typed ahead for the next operand. An accepted run leaves
// what follows its two lines alone.
TEST(TerminalTest, RefusedLineIsReportedAtOnceAndNeverReachesTheShell) {
  const std::string kEof = "\x04";  // Ctrl-D
  const TerminalCase cases[] = {
      {Mode::kCanonical, {{"a = ", "abc\r"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "12 rm x\r"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "abc\r4\r"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "12 x y\rrest\r"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "-\rrest\r"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "abc\rpart"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "x" + kEof}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "7 y" + kEof}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kCanonical,
       {{"", "abc" + kEof + "rest\r"}},
       refusal::kExpectedInteger + "\n",
       "exit 1",
       ""},
      {Mode::kCanonical,
       {{"a = ", "3\r"}, {"b = ", "12 x" + kEof}},
       refusal::kExpectedNewline + "\n",
       "exit 1",
       ""},
      {Mode::kCbreak, {{"", "abc"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCbreak, {{"", "12 x"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kCbreak, {{"a = ", "x"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCbreak, {{"", "12 rm x\rrest\r"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kRaw, {{"", "abc"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kRaw, {{"", "12 x"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kRaw, {{"a = ", "x"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kRaw, {{"", "12 rm x\r"}}, refusal::kExpectedNewline + "\n", "exit 1", ""},
      {Mode::kRaw, {{"", "abc\nrest\n"}}, refusal::kExpectedInteger + "\n", "exit 1", ""},
      {Mode::kCanonical,
       {{"", "abc\r4\r"}},
       refusal::kExpectedInteger + "\n",
       "exit 1",
       "",
       Job::kForeground,
       true},
      {Mode::kRaw,
       {{"", "abc"}},
       refusal::kExpectedInteger + "\n",
       "exit 1",
       "",
       Job::kForeground,
       true},

      // Accepted lines: nothing is dropped, and an end of input that ended
      // the first line is not remembered by the second read.
      {Mode::kCanonical,
       {{"a = ", "5" + kEof}, {"a = ", kEof}, {"b = ", "6\r"}},
       "a + b = 11\n",
       "exit 0",
       ""},
      {Mode::kCanonical, {{"a = ", "3\r"}, {"b = ", "4\r"}}, "a + b = 7\n", "exit 0", ""},
      {Mode::kCanonical, {{"", "3\r4\rrest\rpart"}}, "a + b = 7\n", "exit 0", "rest\npart"},
      {Mode::kCbreak, {{"a = ", "3\r"}, {"b = ", "4\r"}}, "a + b = 7\n", "exit 0", ""},
      {Mode::kRaw, {{"a = ", "3\n"}, {"b = ", "4\n"}}, "a + b = 7\n", "exit 0", ""},
      {Mode::kRaw, {{"", "3\n4\nrest"}}, "a + b = 7\n", "exit 0", "rest"},

      // A background job as a shell starts it is stopped by the read, and
      // nothing is read or reported.
      {Mode::kCanonical,
       {{"", "abc\r"}},
       "",
       "exit " + std::to_string(200 + SIGTTIN),
       "abc\n",
       Job::kStopped},
      // A read that fails discards nothing: what is typed is the foreground
      // job's, or was never add's to read. A background job that ignores
      // SIGTTIN has its read fail at once, and the run ends by its own line,
      // never stopped.
      {Mode::kCanonical,
       {{"", "abc\r"}},
       refusal::ReadFailed("input/output error") + "\n",
       "exit 1",
       "abc\n",
       Job::kBackground},
      {Mode::kCanonical,
       {{"", "abc\r"}},
       refusal::ReadFailed("input/output error") + "\n",
       "exit 1",
       "abc\n",
       Job::kBackgroundIgnoring},
      {Mode::kRaw,
       {{"", "ab"}},
       refusal::ReadFailed("input/output error") + "\n",
       "exit 1",
       "ab",
       Job::kBackgroundIgnoring},
      {Mode::kCanonical,
       {{"", "abc\r"}},
       refusal::ReadFailed("bad file descriptor") + "\n",
       "exit 1",
       "abc\n",
       Job::kWriteOnly},
      // Another session's terminal: add is in no foreground there, and its
      // refusal leaves all that is unread there to that terminal's own reader.
      {Mode::kCanonical,
       {{"", "abc\rrest\r"}},
       refusal::kExpectedInteger + "\n",
       "exit 1",
       "bc\nrest\n",
       Job::kNotItsTerminal},
      {Mode::kRaw,
       {{"", "abc\nrest"}},
       refusal::kExpectedInteger + "\n",
       "exit 1",
       "bc\nrest",
       Job::kNotItsTerminal},
  };
  for (const TerminalCase& c : cases) {
    std::string keys;
    for (const Keys& k : c.keys) keys += std::string("[") + k.after + "]" + k.typed;
    SCOPED_TRACE(std::string(Name(c.mode)) + " " + testing::PrintToString(keys));
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    SetMode(device, c.mode);
    const child::Pipe out = child::MakePipe();
    child::Options options = Add();
    options.in = device;
    options.out = c.prompts_on_terminal ? device : out.write;
    options.err = child::MemoryFile();
    options.controlling_terminal = c.job == Job::kNotItsTerminal ? child::kClosed : device;
    options.background =
        c.job == Job::kStopped || c.job == Job::kBackground || c.job == Job::kBackgroundIgnoring;
    if (options.background && c.job != Job::kStopped) options.ignored.push_back(SIGTTIN);
    if (c.job == Job::kBackgroundIgnoring) options.ignored.push_back(SIGTTOU);
    int write_only = -1;
    if (c.job == Job::kWriteOnly) {
      write_only = open(ptsname(terminal), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(write_only, 0);
      options.in = write_only;
    }

    std::string typed_ahead;
    for (const Keys& k : c.keys) {
      if (*k.after == '\0') typed_ahead += k.typed;
    }
    child::WriteFully(terminal, typed_ahead);
    AwaitQueued(device, Deliverable(c.mode, typed_ahead));
    const pid_t pid = child::Start(options);
    close(out.write);
    std::string prompts;
    long reads_before = -1;
    for (const Keys& k : c.keys) {
      if (*k.after == '\0') continue;
      if (prompts.size() < 4 || prompts.substr(prompts.size() - 4) != k.after) {
        prompts += ReadWithin(pid, out.read, k.after);
      }
      ASSERT_EQ(prompts.substr(prompts.size() - 4), k.after) << "add did not ask";
      AwaitReadingStdin(pid, reads_before);
      reads_before = ReadsDone(pid);
      child::WriteFully(terminal, k.typed);
    }
    EXPECT_EQ(child::WaitWhileProgressing(pid), c.status);
    const std::string err = child::Contents(options.err);
    EXPECT_EQ(c.report.empty() ? err : Unstamped(err), c.report);
    EXPECT_EQ(LeftForTheShell(device), c.left);
    if (c.prompts_on_terminal) {
      // Not read until now: still there, past the echo of what was typed.
      std::string shown;
      // (The terminal hands it over in its own time: read until it has
      // nothing more to give, look after look.)
      for (int still = 0;
           shown.find("a = ") == std::string::npos && still < child::Watch::kStillLooks;) {
        pollfd ready{terminal, POLLIN, 0};
        char byte;
        const bool got = poll(&ready, 1, 10) == 1 && read(terminal, &byte, 1) == 1;
        if (got) shown += byte;
        still = got ? 0 : still + 1;
      }
      EXPECT_NE(shown.find("a = "), std::string::npos) << "the prompt was discarded: " << shown;
    }
    close(out.read);
    close(options.err);
    if (write_only >= 0) close(write_only);
    close(device);
    close(terminal);
  }
}

// The number by which /proc names the wait in poll: the kernel's own, which
// under an emulator is the build machine's call, not this program's. A

}  // namespace
