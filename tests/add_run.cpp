// SPDX-License-Identifier: MIT
#include "add_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string_view>
#include <thread>

namespace add_run {

child::Options Add() {
  child::Options options;
  options.program = ADD_EXECUTABLE;
  return options;
}

child::Options AddReading(int in) { return child::Capturing(ADD_EXECUTABLE, in); }

std::string Unstamped(const std::string& line, long offset) {
  // A stamp's shape, digit by digit (std::regex would cost this file most
  // of its compile time).
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  const bool stamped =
      line.size() >= kShape.size() &&
      std::equal(kShape.begin(), kShape.end(), line.begin(), [](char shape, char c) {
        return shape == '0' ? c >= '0' && c <= '9' : c == shape;
      });
  if (!stamped) return "(no stamp) " + line;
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

Outputs RunAdd(const std::string& input, const std::vector<std::string>& args,
               const std::string& tz) {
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

long ReadsDone(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  long count = -1;
  while (io >> field && field != "syscr:") {
  }
  io >> count;
  return count;
}

namespace {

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

}  // namespace

void AwaitReadingStdin(pid_t pid, long reads_before) {
  const std::string proc = "/proc/" + std::to_string(pid);
  child::Watch watch(pid);
  do {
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
  } while (!watch.Stuck());
  FAIL() << "add is not waiting for input after " << ReadsDone(pid) << " reads";
}

std::string ReadWithin(pid_t pid, int fd, const std::string& want) {
  std::string got;
  child::Watch watch(pid);
  while (got.size() < want.size()) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) {
      if (watch.Stuck()) break;
      continue;
    }
    char byte;
    if (read(fd, &byte, 1) != 1) break;
    got += byte;
  }
  return got;
}

namespace {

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
  for (;;) {  // a thread of ours, on its way into poll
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

}  // namespace

void AwaitBlockedInPoll(pid_t pid) {
  static const std::string poll_number = PollSyscallNumber();
  ASSERT_FALSE(poll_number.empty()) << "no poll number from a thread of ours";
  const std::string last = child::AwaitInCall(pid, {poll_number});
  EXPECT_EQ(last, poll_number) << "add never waited in poll; it is in call " << last;
}

}  // namespace add_run
