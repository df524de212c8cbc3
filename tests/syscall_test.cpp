// SPDX-License-Identifier: MIT
// What only a system-call trace shows: the process confined before its first
// prompt, one-byte reads of standard input, each prompt in one write before
// the reads it announces, the report in one write, and nothing read past the
// second line feed.
#include <fcntl.h>
#include <linux/landlock.h>
#include <pty.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "confine/filter.h"
#include "filter_support.h"
#include "machine.h"
#include "page_table.h"
#include "refusals.h"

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

// Whether `text` is one or more ASCII digits.
bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A strace line split as CALL, the spaces strace pads with, "= " and the
// result; false where the line is not one call and its result. Under -xx
// no argument holds " = ": the first is the result's.
bool SplitLine(std::string_view line, std::string_view& call, std::string_view& result) {
  const std::size_t equals = line.find(" = ");
  if (equals == std::string_view::npos) return false;
  call = line.substr(0, line.find_last_not_of(' ', equals) + 1);
  result = line.substr(equals + 3);
  return !call.empty() && call.back() == ')';
}

// A read or write of descriptor 0, 1 or 2 as strace -xx writes it:
// NAME(FD, "\xHH..."[...], COUNT) = RESULT.
bool ParseReadOrWrite(std::string_view line, Call& call) {
  std::string_view text;
  std::string_view result;
  if (!SplitLine(line, text, result)) return false;
  const std::size_t open = text.find('(');
  const std::string_view name = text.substr(0, open == std::string_view::npos ? 0 : open);
  if ((name != "read" && name != "write") || text.size() < open + 5 || text[open + 1] < '0' ||
      text[open + 1] > '2' || text.substr(open + 2, 3) != ", \"") {
    return false;
  }
  const std::size_t data_end = text.find('"', open + 5);
  if (data_end == std::string_view::npos) return false;
  const std::string_view data = text.substr(open + 5, data_end - open - 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    if (data.substr(i, 2) != "\\x" || i + 4 > data.size()) return false;
  }
  std::size_t rest = data_end + 1;
  if (text.substr(rest, 3) == "...") rest += 3;
  if (text.substr(rest, 2) != ", " || text.back() != ')') return false;
  const std::string_view count = text.substr(rest + 2, text.size() - rest - 3);
  const bool negative = !result.empty() && result[0] == '-';
  const std::string_view value = result.substr(negative ? 1 : 0, result.find(' '));
  if (!Digits(count) || !Digits(value.substr(0, value.find(' ')))) return false;
  call = {std::string(name), text[open + 1] - '0', Unhex(std::string(data)),
          std::stol(std::string(count)),
          std::stol(std::string(result.substr(0, result.find(' '))))};
  return true;
}

// The reads and writes in `trace` of descriptors 0 to 2; any other call that
// acts on one of them comes back as a call whose name starts with "?".
std::vector<Call> CallsOnStandardStreams(const std::string& trace) {
  static const char* const kOthers[] = {"readv",   "writev",  "pread64",  "pwrite64", "preadv",
                                        "preadv2", "pwritev", "pwritev2", "sendfile", "splice",
                                        "tee",     "lseek",   "close",    "dup",      "dup2",
                                        "dup3",    "fcntl",   "ioctl",    "fstat",    "newfstatat"};
  std::vector<Call> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    Call call;
    if (ParseReadOrWrite(line, call)) {
      calls.push_back(call);
      continue;
    }
    for (const std::string_view other : kOthers) {
      const std::size_t at = other.size() + 1;
      if (line.size() > at + 1 && line.compare(0, at, std::string(other) + "(") == 0 &&
          line[at] >= '0' && line[at] <= '2' && (line[at + 1] == ',' || line[at + 1] == ')')) {
        calls.push_back({"? " + line, line[at] - '0', "", 0, 0});
      }
    }
  }
  return calls;
}

// The strace to run, or "" with `why` set when there is none that can trace
// here.
std::string UsableStrace(std::string& why) {
  if (!child::Emulator().empty()) {
    why = "add runs through " + child::Emulator() +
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
  // Where in `trace` (at the line feed before it) the first call stands
  // that is `head`, digits, then `tail`, and returned 0; or npos.
  const auto Succeeded = [&trace](std::string_view head, std::string_view tail) {
    for (std::size_t at = trace.find('\n'); at != std::string::npos;
         at = trace.find('\n', at + 1)) {
      const std::size_t end = trace.find('\n', at + 1);
      const std::string_view line =
          std::string_view(trace).substr(at + 1, end == std::string::npos ? end : end - at - 1);
      std::string_view call;
      std::string_view result;
      if (!SplitLine(line, call, result) || result != "0" ||
          call.size() < head.size() + tail.size() || call.substr(0, head.size()) != head ||
          call.substr(call.size() - tail.size()) != tail) {
        continue;
      }
      const std::string_view between =
          call.substr(head.size(), call.size() - head.size() - tail.size());
      if (between.empty() || Digits(between)) return at;
    }
    return std::string::npos;
  };
  const std::size_t no_new_privileges = Succeeded("prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)", "");
  const std::size_t restricted = Succeeded("landlock_restrict_self(", ", 0)");
  const bool landlock =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
  if (ADD_CONFINED) {
    EXPECT_LT(no_new_privileges, first_prompt) << trace;
    // Where the kernel has no Landlock, the run goes on without it.
    if (landlock) {
      EXPECT_LT(restricted, first_prompt) << trace;
    } else {
      EXPECT_EQ(restricted, std::string::npos) << trace;
    }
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

// One traced run of add: strace writes every call of add (and of a
// prlimit that execs it) to a file of its own.
class TracedRun {
 public:
  TracedRun(const std::string& strace, child::Options options) : options_(std::move(options)) {
    char path[] = "/tmp/add-trace-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = path;
    std::vector<std::string> args = {"-qq", "-o", path_, options_.program};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    options_.args = args;
    options_.program = strace;
    options_.extra_env.push_back("ASAN_OPTIONS=detect_leaks=0");
    pid_ = child::Start(options_);
  }
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;
  ~TracedRun() { unlink(path_.c_str()); }

  // add itself, once it runs: the child of strace's whose command is
  // add's (strace starts probes of its own first).
  pid_t Traced() const {
    const std::string children =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    child::Watch watch(pid_);
    do {
      std::ifstream file(children);
      for (pid_t pid = 0; file >> pid;) {
        std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
        std::string program;
        if (std::getline(command, program, '\0') && program == ADD_EXECUTABLE) return pid;
      }
    } while (!watch.Stuck());
    ADD_FAILURE() << "strace started no child";
    return -1;
  }

  // Waits for the end of the run, and returns its status and its trace.
  std::pair<std::string, std::string> Finish() {
    const std::string status = child::WaitWhileProgressing(pid_);
    std::ifstream file(path_);
    return {status,
            std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>())};
  }

 private:
  child::Options options_;
  std::string path_;
  pid_t pid_ = -1;
};

// Waits until process `pid` sleeps in one of the calls `numbers`, or fails
// where it is stuck elsewhere.
void AwaitIn(pid_t pid, const std::vector<long>& numbers) {
  std::vector<std::string> names(numbers.size());
  std::transform(numbers.begin(), numbers.end(), names.begin(),
                 [](long number) { return std::to_string(number); });
  const std::string last = child::AwaitInCall(pid, names);
  if (std::find(names.begin(), names.end(), last) == names.end()) {
    ADD_FAILURE() << "add never waited in call " << numbers.front() << "; it is in " << last;
  }
}

#ifdef SYS_poll
constexpr long kPoll = SYS_poll;
#else
constexpr long kPoll = SYS_ppoll;
#endif

// Waits until add sleeps in poll, or in the call that resumes one after a
// stop.
void AwaitInPoll(pid_t pid) { AwaitIn(pid, {kPoll, SYS_restart_syscall}); }

// The C library add is built with (the same as this test's), as the
// columns of the page's table name it.
std::string Library() {
#ifdef __GLIBC__
  return "glibc " + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#else
  return "an unknown C library";
#endif
}

// The page's table of the calls before the filter, on x86-64, by C library.
constexpr std::string_view kByLibrary = "calls before the filter";

// A row of the page's table by C library, read for this machine and library.
struct PageCall {
  std::string row;   // the call's name on x86-64, which names its row
  std::string name;  // its name here
  bool made;         // under this C library
};

// The calls before the filter, as the page lists them for this machine and
// C library; "" or why they cannot be read.
struct BeforeTheFilter {
  std::vector<PageCall> calls;
  std::string error;

  // The names here of the calls the page says are made.
  std::set<std::string> Made() const {
    std::set<std::string> names;
    for (const PageCall& call : calls) {
      if (call.made) names.insert(call.name);
    }
    return names;
  }
  // The name here of the call of row `row`, or "" where it is not made here.
  std::string Here(std::string_view row) const {
    const auto call = std::find_if(calls.begin(), calls.end(),
                                   [row](const PageCall& each) { return each.row == row; });
    return call == calls.end() ? "" : call->name;
  }
  // What the page says of the call `name` here: the rows it stands in.
  std::string Says(const std::string& name) const {
    std::string rows;
    for (const PageCall& call : calls) {
      if (call.name != name) continue;
      rows += (rows.empty() ? "row " : ", row ") + call.row + " says " + (call.made ? "yes" : "-");
    }
    return (rows.empty() ? "no row is " + name : rows) + " in table \"" + std::string(kByLibrary) +
           "\" under " + Library() + ", on " + std::string(machine::kName);
  }
};

// The calls the manual page says a run makes before its own filter, here:
// the rows of its table by C library that say "yes" in this library's
// column, each by the name that its table by machine gives it on this one.
BeforeTheFilter CallsBeforeTheFilter() {
  BeforeTheFilter result;
  const std::string text = page::Read(std::string(SOURCE_DIR) + "/doc/add.1");
  const page::Table calls = page::Find(text, kByLibrary);
  if (!calls.error.empty()) {
    result.error = "the page's table \"" + calls.label + "\": " + calls.error;
    return result;
  }
  const std::size_t column = calls.Column(Library());
  if (column == std::string::npos) {
    result.error = "the page's table \"" + calls.label + "\" has no column for " + Library() +
                   ", which this test is built with: trace every kind of run with it and add one";
    return result;
  }
  // This machine's name of each call that has a column in a table by machine.
  std::map<std::string, std::string> names;
#ifndef __x86_64__
  // On x86-64 they are the names that head its columns.
  constexpr std::string_view kByMachine[] = {"start-up calls by machine",
                                             "zone-rule calls by machine"};
  for (const std::string_view label : kByMachine) {
    const page::Table machines = page::Find(text, label);
    const std::size_t key = machines.Column("machine");
    const std::vector<std::string>* row = machines.Row(key, machine::kName);
    if (!machines.error.empty() || key == std::string::npos || row == nullptr) {
      result.error = "the page's table \"" + std::string(label) + "\" has no row for " +
                     std::string(machine::kName) + ": trace a run there and add one" +
                     (machines.error.empty() ? "" : " (" + machines.error + ")");
      return result;
    }
    for (std::size_t i = 0; i < row->size(); ++i) {
      if (i != key) names[machines.headers[i]] = (*row)[i];
    }
  }
#endif
  // The calls this machine's C library leaves out, of those its table by C
  // library has it make.
  constexpr std::string_view kLeftOut = "calls left out by machine";
  const page::Table left_out = page::Find(text, kLeftOut);
  const std::size_t machine_column = left_out.Column("machine");
  const std::size_t left_column = left_out.Column("call");
  const std::size_t library_column = left_out.Column("C library");
  if (!left_out.error.empty() || machine_column == std::string::npos ||
      left_column == std::string::npos || library_column == std::string::npos) {
    result.error = "the page's table \"" + std::string(kLeftOut) +
                   "\" has no columns machine, call and C library" +
                   (left_out.error.empty() ? "" : " (" + left_out.error + ")");
    return result;
  }
  for (const std::vector<std::string>& row : left_out.rows) {
    if (row[machine_column] == machine::kName && row[library_column] == Library()) {
      names[row[left_column]] = "-";
    }
  }
  const std::size_t call_column = calls.Column("call");
  for (const std::vector<std::string>& row : calls.rows) {
    const std::string& call = row[call_column == std::string::npos ? 0 : call_column];
    if (row[column] != "yes" && row[column] != "-") {
      result.error = "row " + call + " of the page's table \"" + calls.label + "\" says \"" +
                     row[column] + "\" under " + Library() + ", neither yes nor -";
      return result;
    }
    const auto here = names.find(call);
    const std::string name = here == names.end() ? call : here->second;
    if (name != "-") result.calls.push_back({call, name, row[column] == "yes"});
  }
  if (result.Made().count("execve") == 0) {
    result.error = "the page's table \"" + calls.label + "\" makes no execve under " + Library();
  }
  return result;
}

// The names of the calls that `trace` shows after the filter went in, or
// nothing with `installed` false where it never did; a call refused by the
// filter comes back as "refused NAME".
std::vector<std::string> CallsUnderTheFilter(const std::string& trace, bool& installed) {
  std::vector<std::string> names;
  installed = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!installed) {
      installed = line.rfind("seccomp(SECCOMP_SET_MODE_FILTER, ", 0) == 0 && line.size() >= 4 &&
                  line.compare(line.size() - 4, 4, " = 0") == 0;
      continue;
    }
    if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;  // signals, the end
    std::string name = line.substr(0, line.find('('));
    if (line.find(" ENOSYS ") != std::string::npos) name = "refused " + name;
    names.push_back(name);
  }
  return names;
}

// Every kind of run, traced: after its filter is in, add makes no call that
// the filter's table does not list, and the table lists no call that none
// of them makes but those said below.
TEST(SyscallTest, EveryKindOfRunMakesOnlyTheListedCalls) {
  std::string why;
  const std::string strace = UsableStrace(why);
  if (strace.empty()) GTEST_SKIP() << why;
  if (!ADD_CONFINED) GTEST_SKIP() << "this build does not confine itself";
  // Where add runs unfiltered, no call comes after a filter of its own.
  if (const std::string unfiltered = WhyNoFilters(); !unfiltered.empty()) {
    GTEST_SKIP() << unfiltered;
  }
  std::set<std::string> listed;
  for (const confine::AllowedCall& call : confine::kAllowedCalls) listed.insert(call.name);
  std::set<std::string> made;
  const BeforeTheFilter documented = CallsBeforeTheFilter();
  ASSERT_EQ(documented.error, "");
  const std::set<std::string> before = documented.Made();
  std::set<std::string> made_before;

  // Runs `options` traced, with `between` done while it runs, and checks
  // its calls; returns its trace.
  const auto Check = [&](const std::string& what, child::Options options, const std::string& status,
                         const std::function<void(pid_t)>& between = nullptr) {
    SCOPED_TRACE(what);
    TracedRun run(strace, std::move(options));
    if (between) between(run.Traced());
    const auto [ended, trace] = run.Finish();
    EXPECT_EQ(ended, status);
    bool installed = false;
    for (const std::string& name : CallsUnderTheFilter(trace, installed)) {
      EXPECT_EQ(listed.count(name), 1u) << name << " in\n" << trace;
      made.insert(name);
    }
    EXPECT_TRUE(installed) << trace;
    // A sanitizer's run time makes calls of its own before add's code runs.
    std::istringstream lines(trace);
    for (std::string line; !ADD_SANITIZED && std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find('('));
      EXPECT_EQ(before.count(name), 1u)
          << name << ", made before the filter, is not on the page: " << documented.Says(name);
      made_before.insert(name);
      if (name == "seccomp") {
        // With no flags but the log's, in a build that logs refusals: the
        // kernel's defences for filtered processes (against speculation,
        // where it has them) are kept.
        const std::string flags = ADD_FILTER_LOG ? "SECCOMP_FILTER_FLAG_LOG" : "0";
        EXPECT_EQ(line.rfind("seccomp(SECCOMP_SET_MODE_FILTER, " + flags + ", ", 0), 0u) << line;
        break;
      }
    }
    return trace;
  };
  const auto Capturing = [](const std::string& input) {
    return child::Capturing(ADD_EXECUTABLE, child::MemoryFile(input));
  };

  const struct {
    const char* what;
    const char* input;
  } lines[] = {
      {"a sum", "3\n4\n"},   {"an empty line", "\n"},
      {"no integer", "x\n"}, {"no line end after it", "12abc\n"},
      {"no input", ""},      {"out of range", "99999999999999999999\n"},
  };
  for (const auto& line : lines) {
    child::Options options = Capturing(line.input);
    Check(line.what, options, line.input == std::string("3\n4\n") ? "exit 0" : "exit 1");
    child::CloseOutputs(options);
    close(options.in);
  }
  for (const char* zone : {"Europe/Paris", ""}) {
    child::Options options = Capturing("3\n4\n");
    options.tz = zone;
    Check(std::string("TZ ") + (*zone != '\0' ? zone : "unset"), options, "exit 0");
    child::CloseOutputs(options);
    close(options.in);
  }
  {
    child::Options options = Capturing("");
    close(options.in);
    options.in = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check("a directory for input", options, "exit 1");
    close(options.in);
    options.in = child::kClosed;
    Check("no input descriptor", options, "exit 1");
    child::CloseOutputs(options);
  }
  {
    // A token that outgrows the memory add may have: once it waits at its
    // prompt, its data limit is set to what it has then and 32 KiB more,
    // whatever its start-up took, and its heap keeps no room in reserve;
    // the memory message follows.
    const child::Pipe input = child::MakePipe();
    child::Options options = Capturing("");
    close(options.in);
    options.in = input.read;
    options.extra_env = {"GLIBC_TUNABLES=glibc.malloc.top_pad=0"};
    Check("no memory for the token", options, "exit 1", [&](pid_t add) {
      AwaitIn(add, {SYS_read});
      const rlimit limit{child::DataOf(add) + (32 << 10), RLIM_INFINITY};
      ASSERT_EQ(prlimit(add, RLIMIT_DATA, &limit, nullptr), 0) << std::strerror(errno);
      // More than a pipe holds at once on 4 KiB pages, and than the heap's
      // top can spare on 64 KiB pages (ppc64el).
      const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      child::WriteFully(input.write, std::string(std::max<std::size_t>(48 << 10, 4 * page), '9'));
      close(input.write);
    });
    const std::string report = child::Contents(options.err);
    EXPECT_EQ(report.substr(report.size() < 20 ? 0 : 20),
              refusal::ReadFailed("cannot allocate memory") + "\n");
    close(input.read);
    child::CloseOutputs(options);
  }
  {
    // A token that outgrows the heap's top into a mapping of its own, which
    // grows in turn: the C library's thresholds lowered, so that a few
    // thousand reads reach them. The top has up to a page to spare, which
    // is 64 KiB on some machines (ppc64el): the token outgrows four.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    child::Options options =
        Capturing(std::string(std::max<std::size_t>(20000, 4 * page), '9') + "\n");
    options.extra_env = {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096:glibc.malloc.top_pad=0"};
    const std::string trace = Check("a token in a mapping", options, "exit 1");
    EXPECT_NE(trace.find("mremap("), std::string::npos) << "no growth in\n" << trace;
    child::CloseOutputs(options);
    close(options.in);
  }
  {
    // The same token in a mapping, cut short by a receive timeout: the
    // mapping is given back.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const timeval timeout{0, 200'000};
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    child::Options options = Capturing("");
    close(options.in);
    options.in = ends[0];
    options.extra_env = {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096:glibc.malloc.top_pad=0"};
    const std::string trace =
        Check("a token in a mapping, timed out", options, "exit 1", [&](pid_t) {
          const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
          child::WriteFully(ends[1], std::string(2 * page, '9'));
        });
    EXPECT_NE(trace.find("munmap("), std::string::npos) << "nothing given back in\n" << trace;
    const std::string report = child::Contents(options.err);
    EXPECT_EQ(report.substr(report.size() < 20 ? 0 : 20),
              refusal::ReadFailed("resource temporarily unavailable") + "\n");
    close(ends[0]);
    close(ends[1]);
    child::CloseOutputs(options);
  }
  // The C library's settings that change its calls at start.
  for (const char* tunables : {"glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=2",
                               "glibc.malloc.mmap_threshold=0", "glibc.pthread.rseq=0"}) {
    child::Options options = Capturing("3\n4\n");
    options.extra_env = {std::string("GLIBC_TUNABLES=") + tunables};
    Check(tunables, options, "exit 0");
    child::CloseOutputs(options);
    close(options.in);
  }
  {
    // Early in boot, before the kernel's random pool is ready: the C
    // library reads the clock for what it would have asked of the pool.
    child::Options options = Capturing("3\n4\n");
    options.random_pool_unready = true;
    const std::string trace = Check("the random pool not ready", options, "exit 0");
    // Split as strace writes it, which pads a short call (a low address,
    // 32-bit or not PIE) out to its column before the result.
    bool refused = false;
    std::istringstream traced(trace);
    for (std::string line; !refused && std::getline(traced, line);) {
      std::string_view call;
      std::string_view result;
      refused = SplitLine(line, call, result) && call.starts_with("getrandom(") &&
                call.ends_with(", GRND_NONBLOCK)") && result.starts_with("-1 EAGAIN ");
    }
    EXPECT_TRUE(refused) << "no getrandom refused in\n" << trace;
    child::CloseOutputs(options);
    close(options.in);
  }
  {
    // Started with every readable mapping executable (setarch -X).
    child::Options options = Capturing("3\n4\n");
    options.personality = READ_IMPLIES_EXEC;
    Check("READ_IMPLIES_EXEC", options, "exit 0");
    child::CloseOutputs(options);
    close(options.in);
  }
  for (const child::PipeSignal signal :
       {child::PipeSignal::kIgnored, child::PipeSignal::kBlocked}) {
    child::Options options = Capturing("3\n4\n");
    const child::Pipe gone = child::MakePipe();
    close(gone.read);
    close(options.out);
    options.out = gone.write;
    options.sigpipe = signal;
    Check(signal == child::PipeSignal::kIgnored ? "SIGPIPE ignored" : "SIGPIPE blocked", options,
          "signal 13");
    close(gone.write);
    close(options.err);
    close(options.in);
  }
  {
    // At its terminal, in the foreground: a refused line, and the discard.
    int device = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&device, &terminal, nullptr, nullptr, nullptr), 0);
    child::WriteFully(device, "x\ny\n");
    child::Options options = Capturing("");
    close(options.in);
    options.in = terminal;
    options.controlling_terminal = terminal;
    const std::string trace = Check("a refusal at a terminal", options, "exit 1");
    EXPECT_NE(trace.find("TCFLSH"), std::string::npos) << "no discard in\n" << trace;
    // The discard is made with SIGTTOU held off, set just before it and
    // put back just after: were the job sent to the background then, the
    // discard would stop it.
    std::istringstream traced(trace);
    std::vector<std::string> around;
    for (std::string line; std::getline(traced, line);) {
      if (line.find("TCFLSH") != std::string::npos && !around.empty()) {
        std::getline(traced, line);
        around = {around.back(), line};
        break;
      }
      around = {line};
    }
    ASSERT_EQ(around.size(), 2u) << trace;
    EXPECT_EQ(around[0].rfind("rt_sigprocmask(SIG_BLOCK, [TTOU], ", 0), 0u) << trace;
    EXPECT_EQ(around[1].rfind("rt_sigprocmask(SIG_SETMASK, [], ", 0), 0u) << trace;
    child::CloseOutputs(options);
    close(terminal);
    close(device);
  }
  {
    // A non-blocking input that is empty: add waits in poll, is stopped
    // and continued there, and goes on when its lines come.
    const child::Pipe input = child::MakePipe();
    ASSERT_EQ(fcntl(input.read, F_SETFL, O_NONBLOCK), 0);
    child::Options options = Capturing("");
    close(options.in);
    options.in = input.read;
    const std::string trace =
        Check("stopped and continued in poll", options, "exit 0", [&](pid_t add) {
          AwaitInPoll(add);
          kill(add, SIGSTOP);
          usleep(100000);
          kill(add, SIGCONT);
          AwaitInPoll(add);
          child::WriteFully(input.write, "3\n4\n");
          close(input.write);
        });
#ifdef SYS_poll
    EXPECT_NE(trace.find("restart_syscall("), std::string::npos) << "no restart in\n" << trace;
#else
    // ppoll, with no timeout to carry over, is made again as it was.
    const std::size_t first = trace.find("ppoll(");
    EXPECT_NE(trace.find("ppoll(", first + 1), std::string::npos) << "no restart in\n" << trace;
#endif
    close(input.read);
    child::CloseOutputs(options);
  }
  {
    // A non-blocking output that is full: add waits in poll until it drains.
    const child::Pipe output = child::MakePipe();
    ASSERT_EQ(fcntl(output.write, F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, 'f');
    while (write(output.write, chunk.data(), chunk.size()) > 0) {
    }
    while (write(output.write, "f", 1) > 0) {
    }
    child::Options options = Capturing("3\n4\n");
    close(options.out);
    options.out = output.write;
    Check("a full non-blocking output", options, "exit 0", [&](pid_t add) {
      AwaitInPoll(add);
      ASSERT_EQ(fcntl(output.read, F_SETFL, O_NONBLOCK), 0);
      char buffer[4096];
      while (read(output.read, buffer, sizeof buffer) > 0) {
      }
    });
    close(output.write);
    close(output.read);
    close(options.err);
    close(options.in);
  }

  // What no run here makes: the C library's own fatal messages come
  // only of a broken invariant, and the vDSO serves the clock wherever the
  // kernel's clock source lets it; where ppoll stands for poll, a stopped
  // wait is made again as ppoll, never through restart_syscall.
  // The C library asks for huge pages under the filter only for a token
  // past 2 MiB (one-byte reads too many to trace here).
  std::set<std::string> unmade = {"writev", "clock_gettime", "clock_gettime64", "madvise"};
#ifndef SYS_poll
  unmade.insert("restart_syscall");
#endif
  for (const std::string& name : listed) {
    if (unmade.count(name) == 0) {
      EXPECT_EQ(made.count(name), 1u) << name << ": listed, never made";
    }
  }
  // Before the filter, each call the page names is made by some run, but
  // those of settings this machine may not take (huge pages where the
  // kernel has none, a tunable's file under /sys), and those that read a
  // file of zone rules where there is none (no tzdata), and Landlock's
  // where the kernel has none.
  // Each by its row's name, the call's on x86-64.
  std::set<std::string> may_be_unmade = {documented.Here("madvise"), documented.Here("pread64")};
  if (access("/usr/share/zoneinfo/Europe/Paris", R_OK) != 0) {
    may_be_unmade.insert(
        {documented.Here("newfstatat"), documented.Here("fstat"), documented.Here("lseek")});
  }
  // Without Landlock there is no ruleset to restrict the process with.
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 0) {
    may_be_unmade.insert(documented.Here("landlock_restrict_self"));
  }
  for (const std::string& name : before) {
    if (!ADD_SANITIZED && may_be_unmade.count(name) == 0) {
      EXPECT_EQ(made_before.count(name), 1u)
          << name
          << " is on the page, and no run made it before the filter: " << documented.Says(name);
    }
  }
}

}  // namespace
