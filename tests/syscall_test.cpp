// SPDX-License-Identifier: MIT
// What only a system-call trace shows: the process confined before its first
// prompt, one-byte reads of standard input, each prompt in one write before
// the reads it announces, the report in one write, and nothing read past the
// second line feed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace {

struct Call {
  std::string name;
  int fd;
  std::string data;  // bytes passed or returned
  long count;        // bytes asked for
  long result;
};

// strace -xx writes every byte of a buffer as \xHH.
std::string Unhex(const std::string& escaped) {
  std::string bytes;
  for (std::size_t i = 0; i + 4 <= escaped.size(); i += 4) {
    bytes += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
  }
  return bytes;
}

// The reads and writes in `trace` of descriptors 0 to 2; any other call that
// acts on one of them comes back as a call whose name starts with "?".
std::vector<Call> CallsOnStandardStreams(const std::string& trace) {
  static const std::regex rw(
      R"re(^(read|write)\(([0-2]), "((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?, (\d+)\) += (-?\d+))re");
  static const std::regex other(
      R"re(^(?:readv|writev|pread64|pwrite64|preadv2?|pwritev2?|sendfile|splice|tee|lseek|close|dup[23]?|fcntl|ioctl|fstat|newfstatat)\(([0-2])[,)])re");
  std::vector<Call> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, rw)) {
      calls.push_back({match[1], std::stoi(match[2]), Unhex(match[3]), std::stol(match[4]),
                       std::stol(match[5])});
    } else if (std::regex_search(line, match, other)) {
      calls.push_back({"? " + line, std::stoi(match[1]), "", 0, 0});
    }
  }
  return calls;
}

// The strace to run, or "" with `why` set when there is none that can trace
// here.
std::string UsableStrace(std::string& why) {
  if (!std::string(ADD_EMULATOR).empty()) {
    why = "add runs through " + std::string(ADD_EMULATOR) +
          " here, and strace would trace the emulator's system calls, not add's";
    return "";
  }
#if ADD_COVERAGE
  why = "add is built to count its coverage, and writes its counts among the calls traced";
  return "";
#endif
  const std::string strace = child::FindOnPath("strace");
  if (strace.empty()) {
    why = "no strace on PATH (package strace)";
    return "";
  }
  child::Options probe;
  probe.program = strace;
  probe.args = {"-o", "/dev/null", "/bin/true"};
  probe.out = child::MemoryFile();
  probe.err = child::MemoryFile();
  const std::string status = child::Wait(child::Start(probe));
  why = "strace cannot trace here: " + child::Contents(probe.err);
  close(probe.out);
  close(probe.err);
  return status == "exit 0" ? strace : "";
}

TEST(SyscallTest, OneByteReadsAndOneWritePerPromptAndReport) {
  std::string why;
  const std::string strace = UsableStrace(why);
  if (strace.empty()) GTEST_SKIP() << why;

  char trace_path[] = "/tmp/add-trace-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);
  child::Options options;
  options.program = strace;
  options.args = {"-qq", "-xx", "-s", "256", "-e", "signal=none", "-o", trace_path, ADD_EXECUTABLE};
  // A leak checker cannot run under a tracer; a sanitized build would fail.
  options.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
  options.in = child::MemoryFile("3\n4\nrest\n");
  options.out = child::MemoryFile();
  options.err = child::MemoryFile();
  EXPECT_EQ(child::Wait(child::Start(options)), "exit 0");
  std::ifstream file(trace_path);
  const std::string trace((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unlink(trace_path);
  const std::string report = child::Contents(options.err);
  close(options.in);
  close(options.out);
  close(options.err);

  // Confined before the first prompt: no new privileges, then a Landlock
  // ruleset in force.
  const std::size_t first_prompt = trace.find("\nwrite(1, ");
  // Where in `trace` a call that returned 0 first stands, or npos.
  const auto Succeeded = [&trace](const char* call) {
    std::smatch found;
    const std::regex line("\n" + std::string(call) + " += 0\n");
    return std::regex_search(trace, found, line) ? static_cast<std::size_t>(found.position(0))
                                                 : std::string::npos;
  };
  const std::size_t no_new_privileges = Succeeded(R"(prctl\(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0\))");
  const std::size_t restricted = Succeeded(R"(landlock_restrict_self\(\d+, 0\))");
  if (ADD_CONFINED) {
    EXPECT_LT(no_new_privileges, first_prompt) << trace;
    EXPECT_LT(restricted, first_prompt) << trace;
  } else {
    EXPECT_EQ(restricted, std::string::npos) << "this build is not to confine itself";
  }

  const std::vector<Call> calls = CallsOnStandardStreams(trace);
  ASSERT_FALSE(calls.empty()) << trace;
  // The exchange, call by call: prompt, one-byte reads through the line
  // feed, prompt, reads, report; nothing else on the three streams.
  struct Expected {
    const char* name;
    int fd;
    std::string data;
  };
  const Expected expected[] = {
      {"write", 1, "a = "}, {"read", 0, "3"},  {"read", 0, "\n"},    {"write", 1, "b = "},
      {"read", 0, "4"},     {"read", 0, "\n"}, {"write", 2, report},
  };
  ASSERT_EQ(calls.size(), std::size(expected)) << trace;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i) + ": " + calls[i].name);
    EXPECT_EQ(calls[i].name, expected[i].name);
    EXPECT_EQ(calls[i].fd, expected[i].fd);
    EXPECT_EQ(calls[i].data, expected[i].data);
    const long size = static_cast<long>(expected[i].data.size());
    EXPECT_EQ(calls[i].count, calls[i].name == "read" ? 1 : size);
    EXPECT_EQ(calls[i].result, size);
  }
  EXPECT_EQ(report.substr(report.size() < 20 ? 0 : 20), "a + b = 7\n");
}

// Every write of add is interrupted once before it can start, by a signal
// as it would be while blocked on a full pipe or socket: each must be made
// again, so that both prompts and the report arrive whole.
TEST(SyscallTest, InterruptedWritesAreMadeAgain) {
  std::string why;
  const std::string strace = UsableStrace(why);
  if (strace.empty()) GTEST_SKIP() << why;
  child::Options options;
  options.program = strace;
  // The first write, the third, the fifth...: each first try of the three.
  options.args = {"-qq",
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=write",
                  "-e",
                  "inject=write:error=EINTR:when=1+2",
                  ADD_EXECUTABLE};
  options.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
  options.in = child::MemoryFile("3\n4\n");
  options.out = child::MemoryFile();
  options.err = child::MemoryFile();
  EXPECT_EQ(child::Wait(child::Start(options)), "exit 0");
  EXPECT_EQ(child::Contents(options.out), "a = b = ");
  const std::string report = child::Contents(options.err);
  EXPECT_EQ(report.substr(report.size() < 20 ? 0 : 20), "a + b = 7\n") << report;
  close(options.in);
  close(options.out);
  close(options.err);
}

}  // namespace
