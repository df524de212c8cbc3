// SPDX-License-Identifier: MIT
// Runs the built add as a process: the bytes on each stream, the exit status
// or signal, and where standard input is left.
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
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

using child::kClosed;

#if ADD_COVERAGE
constexpr bool kCounting = true;  // add writes out its coverage counts as it ends
#else
constexpr bool kCounting = false;
#endif

// add with the standard descriptors still to be chosen.
child::Options Add() {
  child::Options options;
  options.program = ADD_EXECUTABLE;
  return options;
}

// add on `in`, both of its outputs caught.
child::Options AddReading(int in) { return child::Capturing(ADD_EXECUTABLE, in); }

// A report line without its time stamp, or the line whole, marked, when it
// does not start with one, or with one that names no second of the last
// run of add in the zone `offset` seconds east of UTC (in UTC, every run's
// zone but the time-zone tests').
std::string Unstamped(const std::string& line, long offset = 0) {
  static const std::regex stamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  if (line.size() < 20 || !std::regex_match(line.substr(0, 20), stamp)) {
    return "(no stamp) " + line;
  }
  const child::Window run = child::LastRun();
  bool during_run = false;
  for (std::time_t t = run.first; t <= run.last && !during_run; ++t) {
    during_run = line.substr(0, 20) == child::StampAt(t, offset);
  }
  if (!during_run) {
    return "(stamped outside " + child::StampAt(run.first, offset) + "to " +
           child::StampAt(run.last, offset) + ") " + line;
  }
  return line.substr(20);
}

struct Outputs {
  std::string out;
  std::string err;
  std::string status;
};

// Runs add with `input` as a file on standard input, collecting both outputs.
Outputs RunAdd(const std::string& input, const std::vector<std::string>& args = {},
               const std::string& tz = "UTC0") {
  child::Options options = AddReading(child::MemoryFile(input));
  options.args = args;
  options.tz = tz;
  Outputs run;
  run.status = child::Wait(child::Start(options));
  run.out = child::Contents(options.out);
  run.err = child::Contents(options.err);
  close(options.in);
  child::CloseOutputs(options);
  return run;
}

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
      {"x\n4\n", "a = ", "expected integer\n", "exit 1"},
      {"3\nx\n", "a = b = ", "expected integer\n", "exit 1"},
      {"", "a = ", "EOF\n", "exit 1"},
      {"5", "a = b = ", "EOF\n", "exit 1"},
      {"\n3\n", "a = ", "unexpected newline\n", "exit 1"},
      {"3\n12 34\n", "a = b = ", "expected newline\n", "exit 1"},
      {"99999999999999999999\n1\n",
       "a = ", "std::from_chars: parsing \"99999999999999999999\": value out of range\n", "exit 1"},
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
      {Stream::kFile, "abc\nrest\n", "exit 1", "expected integer\n", "bc\nrest\n"},
      {Stream::kPipe, "3\n4\nrest\nmore", "exit 0", "a + b = 7\n", "rest\nmore"},
      {Stream::kPipe, "abc\nrest\n", "exit 1", "expected integer\n", "bc\nrest\n"},
      {Stream::kPipe, "12 x y\nrest\n", "exit 1", "expected newline\n", " y\nrest\n"},
      {Stream::kPipe, "-\nrest\n", "exit 1", "expected integer\n", "rest\n"},  // its line feed read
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
    const char* report;
  } const cases[] = {
      {open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "read /dev/stdin: is a directory\n"},
      {kClosed, "read /dev/stdin: bad file descriptor\n"},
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

constexpr auto kBound = std::chrono::seconds(10);  // far past any run of add

// Waits until `device` holds `count` bytes for its reader: the terminal
// takes typed keys in asynchronously.
void AwaitQueued(int device, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int queued = -1;
  while ((ioctl(device, FIONREAD, &queued) != 0 || queued != count) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(queued, count) << "the terminal did not take the keys";
}

// How many reads process `pid` has finished so far, or -1 once it is gone.
long ReadsDone(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  long count = -1;
  while (io >> field && field != "syscr:") {
  }
  io >> count;
  return count;
}

// The number by which /proc names the read system call: the kernel's own,
// which under an emulator is the build machine's, not this program's. Its
// own system call file, read, names the read that reads it.
std::string ReadSyscallNumber() {
  const int fd = open("/proc/self/syscall", O_RDONLY | O_CLOEXEC);
  char text[64] = {};
  const ssize_t count = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0) close(fd);
  std::string line(text, count > 0 ? static_cast<std::size_t>(count) : 0);
  return line.substr(0, line.find(' '));
}

// Waits until process `pid` has finished more than `reads_before` reads and
// sleeps in another read of its standard input: add is waiting for keys.
void AwaitReadingStdin(pid_t pid, long reads_before) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall(proc + "/syscall");
    std::string number;
    std::string fd;
    syscall >> number >> fd;
    std::ifstream stat(proc + "/stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    const std::size_t after_name = stat_line.rfind(") ");
    const char state = after_name == std::string::npos ? '?' : stat_line[after_name + 2];
    static const std::string read_number = ReadSyscallNumber();
    if (number == read_number && fd == "0x0" && state == 'S' && ReadsDone(pid) > reads_before) {
      return;
    }
    if (state == 'Z' || state == '?') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "add is not waiting for input after " << ReadsDone(pid) << " reads";
}

// Reads from `fd` until `want` has arrived whole, or for at most kBound.
std::string ReadWithin(int fd, const std::string& want) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10) != 1) continue;
    char byte;
    if (read(fd, &byte, 1) != 1) break;
    got += byte;
  }
  return got;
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
      {Mode::kCanonical, {{"a = ", "abc\r"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "12 rm x\r"}}, "expected newline\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "abc\r4\r"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "12 x y\rrest\r"}}, "expected newline\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "-\rrest\r"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "abc\rpart"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "x" + kEof}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical, {{"a = ", "7 y" + kEof}}, "expected newline\n", "exit 1", ""},
      {Mode::kCanonical, {{"", "abc" + kEof + "rest\r"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical,
       {{"a = ", "3\r"}, {"b = ", "12 x" + kEof}},
       "expected newline\n",
       "exit 1",
       ""},
      {Mode::kCbreak, {{"", "abc"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCbreak, {{"", "12 x"}}, "expected newline\n", "exit 1", ""},
      {Mode::kCbreak, {{"a = ", "x"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCbreak, {{"", "12 rm x\rrest\r"}}, "expected newline\n", "exit 1", ""},
      {Mode::kRaw, {{"", "abc"}}, "expected integer\n", "exit 1", ""},
      {Mode::kRaw, {{"", "12 x"}}, "expected newline\n", "exit 1", ""},
      {Mode::kRaw, {{"a = ", "x"}}, "expected integer\n", "exit 1", ""},
      {Mode::kRaw, {{"", "12 rm x\r"}}, "expected newline\n", "exit 1", ""},
      {Mode::kRaw, {{"", "abc\nrest\n"}}, "expected integer\n", "exit 1", ""},
      {Mode::kCanonical,
       {{"", "abc\r4\r"}},
       "expected integer\n",
       "exit 1",
       "",
       Job::kForeground,
       true},
      {Mode::kRaw, {{"", "abc"}}, "expected integer\n", "exit 1", "", Job::kForeground, true},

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

      // A read that fails discards nothing: what is typed is the foreground
      // job's, or was never add's to read. A background job's read fails at
      // once, and the run ends by its own line, never stopped.
      {Mode::kCanonical,
       {{"", "abc\r"}},
       "read /dev/stdin: input/output error\n",
       "exit 1",
       "abc\n",
       Job::kBackground},
      {Mode::kCanonical,
       {{"", "abc\r"}},
       "read /dev/stdin: input/output error\n",
       "exit 1",
       "abc\n",
       Job::kBackgroundIgnoring},
      {Mode::kRaw,
       {{"", "ab"}},
       "read /dev/stdin: input/output error\n",
       "exit 1",
       "ab",
       Job::kBackgroundIgnoring},
      {Mode::kCanonical,
       {{"", "abc\r"}},
       "read /dev/stdin: bad file descriptor\n",
       "exit 1",
       "abc\n",
       Job::kWriteOnly},
      // Another session's terminal: add is in no foreground there, and its
      // refusal leaves all that is unread there to that terminal's own reader.
      {Mode::kCanonical,
       {{"", "abc\rrest\r"}},
       "expected integer\n",
       "exit 1",
       "bc\nrest\n",
       Job::kNotItsTerminal},
      {Mode::kRaw,
       {{"", "abc\nrest"}},
       "expected integer\n",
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
    options.background = c.job == Job::kBackground || c.job == Job::kBackgroundIgnoring;
    if (options.background) options.ignored.push_back(SIGTTIN);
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
        prompts += ReadWithin(out.read, k.after);
      }
      ASSERT_EQ(prompts.substr(prompts.size() - 4), k.after) << "add did not ask";
      AwaitReadingStdin(pid, reads_before);
      reads_before = ReadsDone(pid);
      child::WriteFully(terminal, k.typed);
    }
    EXPECT_EQ(child::WaitAtMost(pid, kBound), c.status);
    EXPECT_EQ(Unstamped(child::Contents(options.err)), c.report);
    EXPECT_EQ(LeftForTheShell(device), c.left);
    if (c.prompts_on_terminal) {
      // Not read until now: still there, past the echo of what was typed.
      std::string shown;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (shown.find("a = ") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        char byte;
        if (poll(&ready, 1, 10) == 1 && read(terminal, &byte, 1) == 1) shown += byte;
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
// thread of ours waits in poll while its own system call file is read.
std::string PollSyscallNumber() {
  int wake[2];
  if (pipe(wake) != 0) return "";
  std::atomic<pid_t> waiter{0};
  std::thread thread([&] {
    waiter = gettid();
    pollfd entry{wake[0], POLLIN, 0};
    poll(&entry, 1, -1);
  });
  while (waiter == 0) std::this_thread::yield();
  const std::string task = "/proc/self/task/" + std::to_string(waiter.load());
  std::string number;
  for (int tries = 0; tries < 10000; ++tries) {
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t after_name = line.rfind(") ");
    if (after_name != std::string::npos && line[after_name + 2] == 'S') {
      std::ifstream syscall(task + "/syscall");
      syscall >> number;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child::WriteFully(wake[1], "x");
  thread.join();
  close(wake[0]);
  close(wake[1]);
  return number;
}

// Waits until process `pid` sleeps in poll, as its system call file names
// the call it is in, or fails after kBound.
void AwaitBlockedInPoll(pid_t pid) {
  static const std::string poll_number = PollSyscallNumber();
  ASSERT_FALSE(poll_number.empty()) << "no poll number from a thread of ours";
  const std::string last = child::AwaitInCall(pid, {poll_number}, kBound);
  EXPECT_EQ(last, poll_number) << "add never waited in poll; it is in call " << last;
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
  EXPECT_EQ(ReadWithin(output.read, "a = "), "a = ");
  AwaitBlockedInPoll(pid);
  child::WriteFully(input.write, "3\n");
  EXPECT_EQ(ReadWithin(output.read, "b = "), "b = ");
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

TEST(ClosedOutputTest, ExitStatusStandsWithoutStderrOrStdout) {
  const ExchangeCase cases[] = {
      {"3\n4\n", "a = b = ", "a + b = 7\n", "exit 0"},
      {"x\n", "a = ", "expected integer\n", "exit 1"},
      {"3\nx\n", "a = b = ", "expected integer\n", "exit 1"},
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

// Sleeps until `past` nanoseconds after the next second boundary and
// returns that second. Early in a second, a stamp from the kernel's coarse
// clock, which lags by up to a tick, names the second before; late in one,
// a rounded stamp names the second after. A late wake-up is tried again, a
// few times.
std::time_t PastASecond(long past) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const timespec until{child::WallSeconds() + 1, past};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    timespec woke{};
    clock_gettime(CLOCK_REALTIME, &woke);
    if (woke.tv_sec == until.tv_sec && woke.tv_nsec < past + 1'000'000) return woke.tv_sec;
  }
  return child::WallSeconds();
}

// The zone TZ gives, from a rule or from a file of rules read before the
// process gives up files, stamps the line; any second of the run will do
// (the stamps' arithmetic is the report test's, through its clock seam).
TEST(TimeZoneTest, StampIsLocalTimeInTheGivenZone) {
  const bool zone_files = access("/usr/share/zoneinfo/Pacific/Honolulu", R_OK) == 0;
  const struct {
    const char* tz;
    long offset;
    bool file;
  } zones[] = {{"UTC0", 0, false},
               {"<+0530>-5:30", 5 * 3600 + 1800, false},
               {"<-10>10", -10 * 3600, false},
               {"/usr/share/zoneinfo/Asia/Kolkata", 5 * 3600 + 1800, true},
               {":Pacific/Honolulu", -10 * 3600, true}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    if (zone.file && !zone_files) continue;  // said below
    const Outputs run = RunAdd("3\n4\n", {}, zone.tz);
    EXPECT_EQ(Unstamped(run.err, zone.offset), "a + b = 7\n");
    EXPECT_EQ(run.out, "a = b = ");
  }
  if (!zone_files) GTEST_SKIP() << "no zone files here (package tzdata): their rows did not run";
}

// The clock is the wall clock itself, read at the line: just past a second,
// a coarse clock (time(), which lags by up to a tick) would still name the
// second before.
TEST(TimeZoneTest, StampIsTheClockAtTheLine) {
  constexpr long kEarly = 200'000;  // ns past a second
  // The run must start and end within the second it names, or its stamp
  // could be the next second's by right; a slow run tries again.
  Outputs run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t second = PastASecond(kEarly);
    run = RunAdd("3\n4\n");
    if (child::LastRun().first == second && child::LastRun().last == second) break;
  }
  EXPECT_EQ(Unstamped(run.err), "a + b = 7\n");
}

// Zone rules come from a regular file alone, or a link to one: a name for
// anything else (standard input, a FIFO with no writer, a directory) stamps
// in UTC at once, and reads nothing of it; a file of rules of one's own,
// named by its path or under TZDIR, is read as any.
TEST(TimeZoneTest, RulesComeFromARegularFileAlone) {
  const std::string kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(kolkata.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << kolkata << " (package tzdata)";
  char made[] = "/tmp/add-zones-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
  std::filesystem::copy_file(kolkata, dir + "/Kolkata");
  std::filesystem::create_symlink(dir + "/Kolkata", dir + "/link");
  constexpr long kIndia = 5 * 3600 + 1800;
  const struct {
    std::string tz;
    std::string tzdir;  // "": not set
    long offset;
  } cases[] = {
      {":/dev/stdin", "", 0},      {dir + "/fifo", "", 0},         {"fifo", dir, 0},
      {":" + dir + "/dir", "", 0}, {dir + "/Kolkata", "", kIndia}, {dir + "/link", "", kIndia},
      {"Kolkata", dir, kIndia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TZ=" + c.tz + (c.tzdir.empty() ? "" : " TZDIR=" + c.tzdir));
    child::Options options = AddReading(child::MemoryFile("1\n2\nrest\n"));
    options.tz = c.tz;
    if (!c.tzdir.empty()) options.extra_env = {"TZDIR=" + c.tzdir};
    EXPECT_EQ(child::WaitAtMost(child::Start(options), kBound), "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err), c.offset), "a + b = 3\n");
    EXPECT_EQ(lseek(options.in, 0, SEEK_CUR), 4) << "the rest of the input was read";
    close(options.in);
    child::CloseOutputs(options);
  }
  std::filesystem::remove_all(dir);
}

// Fills a pipe set non-blocking until it takes no more; returns the count.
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
  const std::string want = "std::from_chars: parsing \"" + token + "\": value out of range\n";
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
  const bool emulated = !std::string(ADD_EMULATOR).empty();
  // What add has at its prompt and 64 KiB more: a token held whole would
  // need 4 MiB more.
  constexpr rlim_t kMore = rlim_t{64} << 10;
  constexpr std::size_t kLong = std::size_t{4} << 20;
  const std::string earlier(1024, 'e');  // a log already at its limit of 1 KiB
  const std::string line_start = "0000/00/00 00:00:00 expected integer\n";
  enum class Setting { kMemory, kStderrSize, kStdoutSize, kSendTimeout, kReceiveTimeout };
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
       std::string(kLong, '9') + "\n4\n", 0, "read /dev/stdin: cannot allocate memory\n", "exit 1"},
      {"a log of stderr at its size limit", Setting::kStderrSize, "x\n", 0, "", "exit 1"},
      {"a log of stderr with 10 bytes left", Setting::kStderrSize, "x\n", 10, "", "exit 1"},
      {"stdout at its size limit", Setting::kStdoutSize, "3\n4\n", 0, "a + b = 7\n", "exit 0"},
      {"a full socket with a send timeout as stdout", Setting::kSendTimeout, "3\n4\n", 0,
       "a + b = 7\n", "exit 0"},
      {"a silent socket with a receive timeout as stdin", Setting::kReceiveTimeout, "", 0,
       "read /dev/stdin: resource temporarily unavailable\n", "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit would hold the emulator's or the sanitizer's own memory too;
    // a coverage build's add needs memory and room in files for its counts.
    if (c.setting == Setting::kMemory && (emulated || ADD_SANITIZED || kCounting)) continue;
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
    const pid_t pid = child::Start(options);
    if (sockets[0] >= 0) close(sockets[0]);
    EXPECT_EQ(child::WaitAtMost(pid, kBound), c.status);
    if (c.setting == Setting::kStderrSize) {
      // Whatever part of the line fits is written, and nothing more.
      const std::string grown = child::Contents(options.err).substr(earlier.size());
      EXPECT_EQ(std::regex_replace(grown, std::regex("[0-9]"), "0"),
                line_start.substr(0, static_cast<std::size_t>(c.room)));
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

// The lines of /proc/PID/status that say how a process is confined, and
// the descriptors it holds, as one text: "NoNewPrivs 1, Seccomp 2, fds 0 1 2".
std::string Confinement(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string said;
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"NoNewPrivs:", "Seccomp:"}) {
      if (line.rfind(field, 0) != 0) continue;
      std::istringstream value(line.substr(std::strlen(field)));
      std::string word;
      value >> word;
      said += std::string(field, std::strlen(field) - 1) + " " + word + ", ";
    }
  }
  std::vector<int> fds;
  const std::filesystem::directory_iterator entries(proc + "/fd");
  std::transform(begin(entries), end(entries), std::back_inserter(fds),
                 [](const auto& entry) { return std::stoi(entry.path().filename().string()); });
  std::sort(fds.begin(), fds.end());
  said += "fds";
  for (const int fd : fds) said += " " + std::to_string(fd);
  return said;
}

// Waiting at its first prompt, add holds its three streams alone, a
// descriptor its parent left open to it closed, and runs under its
// system-call filter: also where Landlock cannot be had, for want of a
// descriptor or of room for one more domain. Then it goes on to its sum.
TEST(ConfinementTest, AtItsPromptOnlyItsStreamsAndItsCallsRemain) {
  if (!std::string(ADD_EMULATOR).empty()) {
    GTEST_SKIP() << "add runs through " << ADD_EMULATOR
                 << " here: qemu's user-mode emulation installs no seccomp filter, and its own "
                    "process is what /proc shows";
  }
  if (!ADD_CONFINED) GTEST_SKIP() << "this build does not confine itself";
  const bool landlock =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
  const struct {
    const char* name;
    rlim_t files;  // 0: as inherited
    int domains;
  } cases[] = {
      {"as started", 0, 0},
      {"no descriptor for Landlock's ruleset", 3, 0},
      {"no room for another Landlock domain", 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.domains > 0 && !landlock) continue;  // no domains to stack here
    // Left open to the child, as a careless parent might.
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);
    const child::Pipe input = child::MakePipe();
    child::Options options = child::Capturing(ADD_EXECUTABLE, input.read);
    if (c.files > 0) options.limits = {{RLIMIT_NOFILE, c.files}};
    options.landlock_domains = c.domains;
    const pid_t pid = child::Start(options);
    close(input.read);
    close(inherited[0]);
    close(inherited[1]);
    AwaitReadingStdin(pid, -1);
    EXPECT_EQ(Confinement(pid), "NoNewPrivs 1, Seccomp 2, fds 0 1 2");
    child::WriteFully(input.write, "3\n4\n");
    close(input.write);
    EXPECT_EQ(child::WaitAtMost(pid, kBound), "exit 0");
    EXPECT_EQ(Unstamped(child::Contents(options.err)), "a + b = 7\n");
    child::CloseOutputs(options);
  }
}

}  // namespace
