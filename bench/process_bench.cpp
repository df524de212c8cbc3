// SPDX-License-Identifier: MIT
// Whole-process and per-character cost of add, side by side with the floor
// program and with the tools people reach for instead. Prints ratios to the
// floor; asserts nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct Tool {
  std::string name;
  std::vector<std::string> argv;
};

struct Sample {
  double seconds;
  bool ok;
  long minor_faults;  // of the child alone: posix_spawn shares our memory until exec
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "process_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The first of `candidates` that can be executed, or "".
std::string Find(const std::vector<std::string>& candidates) {
  const auto found =
      std::find_if(candidates.begin(), candidates.end(),
                   [](const std::string& path) { return access(path.c_str(), X_OK) == 0; });
  return found == candidates.end() ? "" : *found;
}

// The program `name` as the shell would find it on PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::vector<std::string> candidates;
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty()) candidates.push_back(dir + "/" + name);
  }
  return Find(candidates);
}

// A figure, or "n/a" where it could not be measured (negative).
std::string Figure(long value) { return value < 0 ? "n/a" : std::to_string(value); }
std::string Ratio(double value, double base) {
  if (value < 0 || base <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value / base);
  return text;
}

// The line that installs `package`.
std::string InstallLine(const std::string& package) {
  const std::string sudo = getuid() == 0 ? "" : "sudo ";
  return sudo + "apt-get update && " + sudo + "apt-get install " + package;
}

// Where the run is, on standard error, apart from the tables: no step of
// the minutes it takes goes without a line for long.
void Progress(const std::string& what) {
  std::fprintf(stderr, "process_bench: %s\n", what.c_str());
}

// Says once, under a table, which of its columns a missing tool left empty.
void SayWhatIsMissing(const std::vector<std::string>& measurers) {
  for (const std::string& measurer : measurers) {
    if (OnPath(measurer).empty()) {
      std::printf("n/a: no %s on PATH to measure with (%s)\n", measurer.c_str(),
                  InstallLine(measurer).c_str());
    }
  }
}

// Copies the executable at `path` into `dir`. How a file came into the page
// cache (written by a linker, copied, read back) changes how much of it the
// kernel maps at each fault, so the programs compared are all put there the
// same way, just before they are measured.
std::string Stage(const std::string& path, const std::string& dir, const std::string& name) {
  std::ifstream from(path, std::ios::binary);
  const std::string staged = dir + "/" + name;
  std::ofstream(staged, std::ios::binary) << from.rdbuf();
  if (!from || chmod(staged.c_str(), 0755) != 0) Die("copy " + path);
  return staged;
}

// The null-terminated argument vector that exec wants.
std::vector<char*> ArgvOf(const std::vector<std::string>& strings) {
  std::vector<char*> argv(strings.size() + 1, nullptr);
  std::transform(strings.begin(), strings.end(), argv.begin(),
                 [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  return argv;
}

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> args = ArgvOf(argv);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    errno = failed;
    Die("spawn " + argv[0]);
  }
  return pid;
}

Sample Finish(pid_t pid, double started) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  return {Now() - started, WIFEXITED(status) && WEXITSTATUS(status) <= 1, usage.ru_minflt};
}

// The high-water mark of the process's resident memory, read from /proc.
long HighWaterKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Peak resident memory of one run, in KiB. The rusage of an exec'd child
// also counts the memory of whoever forked it, so the child is traced and
// stopped on its way out, its own high-water mark read while it still has
// one. -1 where it cannot be traced.
long PeakKib(const Tool& tool, int input, int sink) {
  lseek(input, 0, SEEK_SET);
  std::vector<char*> args = ArgvOf(tool.argv);
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(input, 0);
    dup2(sink, 1);
    dup2(sink, 2);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) _exit(126);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  long peak = -1;
  bool options_set = false;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      Die("waitpid");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return WIFEXITED(status) ? peak : -1;
    int forward = 0;
    if (!options_set) {  // the stop after exec
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = HighWaterKib(pid);
    } else {
      forward = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, forward);
  }
}

int MemoryFile(const std::string& contents) {
  const int fd = memfd_create("bench-input", MFD_CLOEXEC);
  if (fd < 0 ||
      write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    Die("memfd");
  }
  return fd;
}

// One run with `input` as a file on standard input.
Sample RunFromFile(const Tool& tool, int input, int sink) {
  lseek(input, 0, SEEK_SET);
  const double started = Now();
  return Finish(Spawn(tool.argv, input, sink, sink), started);
}

// One run with `input` written into a pipe as the tool reads it.
Sample RunFromPipe(const Tool& tool, const std::string& input, int sink) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) Die("pipe2");
  const double started = Now();
  const pid_t pid = Spawn(tool.argv, fds[0], sink, sink);
  close(fds[0]);
  std::thread writer([&input, fd = fds[1]] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t count = write(fd, input.data() + done, input.size() - done);
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    close(fd);
  });
  const Sample sample = Finish(pid, started);
  writer.join();
  return sample;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `tool` under `measurer`, whose last argument is the flag that names
// its report file, and returns that report; "" when the run failed.
std::string MeasuredReport(std::vector<std::string> measurer, const Tool& tool, int input) {
  char report[] = "/tmp/bench-report-XXXXXX";
  const int fd = mkstemp(report);
  if (fd < 0) return "";
  close(fd);
  measurer.back() += report;
  Tool measured{tool.name, std::move(measurer)};
  measured.argv.insert(measured.argv.end(), tool.argv.begin(), tool.argv.end());
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Sample sample = RunFromFile(measured, input, sink);
  close(sink);
  std::ifstream file(report);
  const std::string contents((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  unlink(report);
  return sample.ok ? contents : "";
}

// System calls of one run, counted by strace -c; -1 where strace cannot.
long CountSyscalls(const Tool& tool, int input) {
  const std::string strace = OnPath("strace");
  if (strace.empty()) return -1;
  std::istringstream report(MeasuredReport({strace, "-f", "-c", "-o"}, tool, input));
  long total = -1;
  for (std::string line; std::getline(report, line);) {
    if (line.find(" total") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string percent, seconds, per_call;
    fields >> percent >> seconds >> per_call >> total;
  }
  return total;
}

// Instructions of one run, counted by callgrind: the same on every run of
// the same binary and input, however busy the machine. -1 without valgrind.
long CountInstructions(const Tool& tool, int input) {
  const std::string valgrind = OnPath("valgrind");
  if (valgrind.empty()) return -1;
  const std::string report = MeasuredReport(
      {valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", "--log-file="}, tool, input);
  const std::size_t at = report.find("Collected : ");
  return at == std::string::npos ? -1 : std::atol(report.c_str() + at + 12);
}

// Instructions the kernel ran for one run, counted by perf; -1 where perf is
// missing or the machine does not count them (as in many virtual machines).
long CountKernelInstructions(const Tool& tool, int input) {
  const std::string perf = OnPath("perf");
  if (perf.empty()) return -1;
  std::istringstream report(
      MeasuredReport({perf, "stat", "-x,", "-e", "instructions:k", "-o"}, tool, input));
  for (std::string line; std::getline(report, line);) {
    if (line.find("instructions:k") != std::string::npos && !line.empty() && line[0] >= '0' &&
        line[0] <= '9') {
      return std::atol(line.c_str());
    }
  }
  return -1;
}

// The medians of one tool's runs.
struct Figures {
  double wall;
  long faults;
  long peak;
  long calls;
  long instructions;
  long kernel_instructions;
};

// What each protection adds at start, build by build: the flags, then the
// static PIE, then the confinement, then the filter, each against the build
// without it. Each step names the build it leads to and what that build
// adds, so that the two cannot fall out of step; the first is the build
// with none of them.
struct Step {
  const char* build;
  const char* adds;
};
constexpr const char* kBare = "add, unconfined and unhardened";
constexpr Step kSteps[] = {
    {"add, unconfined, not PIE",
     "hardening flags (canary, fortify, assertions, zeroed locals, CET)"},
    {"add, unconfined", "static PIE (relocating itself at start)"},
    {"add, unfiltered", "confinement (descriptors closed, no-new-privileges, Landlock)"},
    {"add", "system-call filter (its program made and installed)"}};

// The index in `tools` of the build named `name`; stops the run where none
// is, before anything is measured.
std::size_t BuildIndex(const std::vector<Tool>& tools, const char* name) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].name == name) return i;
  }
  std::fprintf(stderr,
               "process_bench: no build named \"%s\" (--also NAME=PATH): the table of what each "
               "protection adds needs every build of its chain\n",
               name);
  std::exit(2);
}

void Attribute(const std::vector<Tool>& tools, const std::vector<Figures>& figures) {
  const auto delta = [](long after, long before) {
    return after < 0 || before < 0 ? std::string("n/a")
                                   : (after >= before ? "+" : "") + std::to_string(after - before);
  };
  const auto row = [&delta](const char* protection, const Figures& before, const Figures& after) {
    std::printf("| %s | %+.1f | %s | %s | %s | %s |\n", protection,
                (after.wall - before.wall) * 1e6, delta(after.faults, before.faults).c_str(),
                delta(after.instructions, before.instructions).c_str(),
                delta(after.kernel_instructions, before.kernel_instructions).c_str(),
                delta(after.calls, before.calls).c_str());
  };
  std::printf("\nWhat each protection adds at start, against the build without it\n\n");
  std::printf(
      "| protection | wall (us) | minor faults | user instructions | kernel instructions "
      "| system calls |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  const Figures& bare = figures[BuildIndex(tools, kBare)];
  const Figures* before = &bare;
  for (const Step& step : kSteps) {
    const Figures& after = figures[BuildIndex(tools, step.build)];
    row(step.adds, *before, after);
    before = &after;
  }
  row("all four", bare, *before);
  if (OnPath("perf").empty()) {
    std::printf("n/a: no perf on PATH to count kernel instructions (%s)\n",
                InstallLine("linux-perf").c_str());
  } else if (bare.kernel_instructions < 0) {
    std::printf("n/a: perf cannot count instructions on this machine\n");
  }
}

void WholeProcess(const std::vector<Tool>& tools, int runs) {
  const int input = MemoryFile("3\n4\n");
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::size_t count = tools.size();
  std::vector<std::vector<double>> seconds(count);
  std::vector<std::vector<long>> faults(count);
  // Every round runs each tool once, in a fresh random order, so that the
  // machine's noise, and the cache a heavy tool leaves for the next one,
  // fall on every tool alike.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffle(20261220);
  Progress("whole process: a round to warm up, then " + std::to_string(runs) +
           " rounds of every tool");
  for (int run = -1; run < runs; ++run) {
    if (run > 0 && run % 100 == 0) {
      Progress("whole process: " + std::to_string(run) + " rounds of " + std::to_string(runs));
    }
    std::shuffle(order.begin(), order.end(), shuffle);
    for (const std::size_t i : order) {
      const Sample sample = RunFromFile(tools[i], input, sink);
      if (!sample.ok) Die(tools[i].name + " failed");
      if (run >= 0) {  // the first round warms up
        seconds[i].push_back(sample.seconds);
        faults[i].push_back(sample.minor_faults);
      }
    }
  }
  std::vector<Figures> figures(count);
  for (std::size_t i = 0; i < count; ++i) {
    Progress("whole process: " + tools[i].name + "'s memory, calls and instructions");
    std::vector<long> samples;
    for (int run = 0; run < 11; ++run) samples.push_back(PeakKib(tools[i], input, sink));
    figures[i] = {Median(seconds[i]),
                  Median(faults[i]),
                  Median(samples),
                  CountSyscalls(tools[i], input),
                  CountInstructions(tools[i], input),
                  CountKernelInstructions(tools[i], input)};
  }
  std::printf("\n1. Whole process: \"3\\n4\\n\" on stdin, median of %d runs each\n\n", runs);
  std::printf(
      "| tool | wall (us) | x floor | peak RSS (KiB) | x floor | minor faults | syscalls "
      "| vs floor | instructions | x floor |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const Figures& floor = figures[0];
  for (std::size_t i = 0; i < count; ++i) {
    const Figures& f = figures[i];
    const std::string more_calls =
        f.calls < 0 || floor.calls < 0
            ? "n/a"
            : (f.calls >= floor.calls ? "+" : "") + std::to_string(f.calls - floor.calls);
    std::printf("| %s | %.1f | %.2f | %s | %s | %ld | %s | %s | %s | %s |\n", tools[i].name.c_str(),
                f.wall * 1e6, f.wall / floor.wall, Figure(f.peak).c_str(),
                Ratio(static_cast<double>(f.peak), static_cast<double>(floor.peak)).c_str(),
                f.faults, Figure(f.calls).c_str(), more_calls.c_str(),
                Figure(f.instructions).c_str(),
                Ratio(static_cast<double>(f.instructions), static_cast<double>(floor.instructions))
                    .c_str());
  }
  SayWhatIsMissing({"strace", "valgrind"});
  Attribute(tools, figures);
  // The same protections on both sides: what add's start-up costs beyond
  // the least a program confined as it is can do.
  for (std::size_t i = 0; i < count; ++i) {
    if (tools[i].name != "floor, confined as add") continue;
    const Figures& confined = figures[i];
    const Figures& add = figures[1];
    std::printf(
        "\nStart-up against the floor confined as add: wall x %.2f, system calls %s, "
        "instructions x %s\n",
        add.wall / confined.wall,
        add.calls < 0 || confined.calls < 0 ? "n/a"
                                            : ((add.calls >= confined.calls ? "+" : "") +
                                               std::to_string(add.calls - confined.calls))
                                                  .c_str(),
        Ratio(static_cast<double>(add.instructions), static_cast<double>(confined.instructions))
            .c_str());
  }
  close(input);
  close(sink);
}

// User-space instructions per character of blanks: callgrind's count for a
// line of `chars` blanks less its count for the line alone.
double InstructionsPerCharacter(const Tool& tool, std::size_t chars) {
  const int bare = MemoryFile("5\n1\n");
  const int padded = MemoryFile(std::string(chars, ' ') + "5\n1\n");
  const long base = CountInstructions(tool, bare);
  const long total = CountInstructions(tool, padded);
  close(bare);
  close(padded);
  if (base < 0 || total < 0) return -1;
  return static_cast<double>(total - base) / static_cast<double>(chars);
}

// add's time per character against `floor`'s (the floor program, or add
// under a filter that allows everything).
void PerCharacter(const Tool& floor, const Tool& add, std::size_t mib, int runs) {
  const std::string input = std::string(mib << 20, ' ') + "5\n1\n";
  const int file = MemoryFile(input);
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::printf(
      "\nPer character, against %s: %zu MiB of blanks, then \"5\", one byte per read, %d runs "
      "each\n\n",
      floor.name.c_str(), mib, runs);
  std::printf("| stdin | %s (Mchar/s) | add (Mchar/s) | add time x %s (median of pairs) |\n",
              floor.name.c_str(), floor.name.c_str());
  std::printf("|---|---:|---:|---:|\n");
  for (const bool from_pipe : {true, false}) {
    std::vector<double> floor_seconds;
    std::vector<double> add_seconds;
    std::vector<double> ratios;
    // The two run back to back, taking turns at going first, and each pair
    // gives a ratio: drift in the machine's load between pairs cancels out.
    for (int run = 0; run < runs; ++run) {
      Progress("per character against " + floor.name + ", from a " + (from_pipe ? "pipe" : "file") +
               ": pair " + std::to_string(run + 1) + " of " + std::to_string(runs));
      const bool floor_first = run % 2 == 0;
      for (const Tool* tool : {floor_first ? &floor : &add, floor_first ? &add : &floor}) {
        const Sample sample =
            from_pipe ? RunFromPipe(*tool, input, sink) : RunFromFile(*tool, file, sink);
        if (!sample.ok) Die(tool->name + " failed");
        (tool == &floor ? floor_seconds : add_seconds).push_back(sample.seconds);
      }
      ratios.push_back(add_seconds.back() / floor_seconds.back());
    }
    const double chars = static_cast<double>(input.size());
    std::printf("| %s | %.2f | %.2f | %.3f |\n", from_pipe ? "pipe" : "file",
                chars / Median(floor_seconds) / 1e6, chars / Median(add_seconds) / 1e6,
                Median(ratios));
  }
  close(file);
  close(sink);
}

// add's user-space instructions per character against the floor's: a
// filter costs none there, so only the floor is a yardstick for them.
void UserInstructionsPerCharacter(const Tool& floor, const Tool& add) {
  Progress("user-space instructions per character, under callgrind");
  const double floor_instructions = InstructionsPerCharacter(floor, 1 << 20);
  const double add_instructions = InstructionsPerCharacter(add, 1 << 20);
  if (floor_instructions < 0 || add_instructions < 0) {
    std::printf("\nUser-space instructions per character (callgrind): n/a\n");
    SayWhatIsMissing({"valgrind"});
    return;
  }
  std::printf(
      "\nUser-space instructions per character (callgrind, 1 MiB of blanks): "
      "floor %.1f, add %.1f, x floor %.2f\n",
      floor_instructions, add_instructions, add_instructions / floor_instructions);
}

// Peak resident memory for an out-of-range token of `mib` MiB, which the
// report line must quote whole, beside the start-up memory of a short run.
void LongToken(const Tool& floor, const Tool& add, std::size_t mib) {
  const std::size_t token = mib << 20;
  const int short_input = MemoryFile("3\n4\n");
  const int long_input = MemoryFile(std::string(token, '9') + "\n");
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Start-up memory moves by tens of KiB from run to run: take medians.
  std::vector<long> floor_starts;
  std::vector<long> add_starts;
  for (int run = 0; run < 11; ++run) {
    floor_starts.push_back(PeakKib(floor, short_input, sink));
    add_starts.push_back(PeakKib(add, short_input, sink));
  }
  const long floor_start = Median(floor_starts);
  const long add_start = Median(add_starts);
  Progress("memory for a " + std::to_string(mib) + " MiB token");
  const long add_peak = PeakKib(add, long_input, sink);
  const long token_kib = static_cast<long>(token >> 10);
  std::printf("\n3. Memory for a %zu MiB out-of-range token, quoted whole in its report line\n\n",
              mib);
  std::printf(
      "| floor start-up (KiB) | add start-up (KiB) | token (KiB) | add peak (KiB) "
      "| x (token + add start-up) |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  std::printf("| %s | %s | %ld | %s | %s |\n", Figure(floor_start).c_str(),
              Figure(add_start).c_str(), token_kib, Figure(add_peak).c_str(),
              add_start < 0
                  ? "n/a"
                  : Ratio(static_cast<double>(add_peak), static_cast<double>(token_kib + add_start))
                        .c_str());
  close(short_input);
  close(long_input);
  close(sink);
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is made, in a file or a pipe too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string add_path;
  std::string floor_path;
  std::vector<std::pair<std::string, std::string>> variants;  // name, path
  int runs = 400;
  std::size_t mib = 32;
  int char_runs = 9;
  std::size_t token_mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--add")
      add_path = value;
    else if (flag == "--floor")
      floor_path = value;
    else if (flag == "--runs")
      runs = std::atoi(value);
    else if (flag == "--mib")
      mib = static_cast<std::size_t>(std::atol(value));
    else if (flag == "--char-runs")
      char_runs = std::atoi(value);
    else if (flag == "--token-mib")
      token_mib = static_cast<std::size_t>(std::atol(value));
    else if (const char* split = std::strchr(value, '='); flag == "--also" && split != nullptr)
      variants.emplace_back(std::string(value, split), split + 1);
  }
  if (add_path.empty() || floor_path.empty() || runs < 1 || char_runs < 1) {
    std::fprintf(stderr,
                 "usage: process_bench --add PATH --floor PATH [--also NAME=PATH]... [--runs N] "
                 "[--mib M] [--char-runs K] [--token-mib T]\n");
    return 2;
  }
  char dir[] = "/tmp/bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp");
  const Tool floor{"floor (C)", {Stage(floor_path, dir, "floor")}};
  const Tool add{"add", {Stage(add_path, dir, "add")}};
  std::vector<Tool> tools{floor, add};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& [name, path] = variants[i];
    tools.push_back({name, {Stage(path, dir, "variant" + std::to_string(i))}});
  }
  if (const std::string bash = Find({"/bin/bash", "/usr/bin/bash"}); !bash.empty()) {
    tools.push_back({"bash", {bash, "-c", "read a; read b; echo $((a+b))"}});
  }
  if (const std::string awk = Find({"/usr/bin/awk", "/bin/awk"}); !awk.empty()) {
    tools.push_back({"awk", {awk, "NR==1{a=$1} NR==2{print a+$1; exit}"}});
  }
  if (const std::string python = Find({"/usr/bin/python3", "/usr/local/bin/python3"});
      !python.empty()) {
    tools.push_back({"python3", {python, "-c", "a=int(input()); b=int(input()); print(a+b)"}});
  }
  // Every build the attribution compares is there, or the run stops now,
  // not after its minutes of measuring.
  static_cast<void>(BuildIndex(tools, kBare));
  for (const Step& step : kSteps) static_cast<void>(BuildIndex(tools, step.build));
  std::printf("Machine: %u cores\n", std::thread::hardware_concurrency());
  WholeProcess(tools, runs);
  std::printf("\n2. Per character\n");
  PerCharacter(floor, add, mib, char_runs);
  UserInstructionsPerCharacter(floor, add);
  for (const Tool& tool : tools) {
    if (tool.name == "add, allow-all filter") PerCharacter(tool, add, mib, char_runs);
  }
  LongToken(floor, add, token_mib);
  for (std::size_t i = 0; i < 2 + variants.size(); ++i) unlink(tools[i].argv[0].c_str());
  rmdir(dir);
  return 0;
}
