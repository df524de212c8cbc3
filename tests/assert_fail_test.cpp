// SPDX-License-Identifier: MIT
// What a failed library assertion does in add: one line to standard error,
// cut to the handler's buffer but always ended, then abort.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace std {
void __glibcxx_assert_fail(  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp)
    const char* file, int line, const char* function, const char* condition) noexcept;
}  // namespace std

namespace {

// Runs the handler in a child and returns what it wrote, and how it ended.
std::string Handled(const std::string& condition, int& status) {
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err, STDERR_FILENO);
    std::__glibcxx_assert_fail("console/x.cpp", 42, "void f()", condition.c_str());
  }
  waitpid(pid, &status, 0);
  std::string written;
  char buffer[4096];
  for (ssize_t count;
       (count = pread(err, buffer, sizeof buffer, static_cast<off_t>(written.size()))) > 0;) {
    written.append(buffer, static_cast<std::size_t>(count));
  }
  close(err);
  return written;
}

TEST(AssertFailTest, SaysWhereInOneLineThenAborts) {
  const std::string cut(2000, 'c');
  const struct {
    std::string condition;
    std::string written;
  } cases[] = {
      {"!this->empty()", "console/x.cpp:42: void f(): Assertion '!this->empty()' failed.\n"},
      // Longer than the handler's 1024 bytes: cut there, still a line.
      {cut, "console/x.cpp:42: void f(): Assertion '" + cut.substr(0, 1023 - 39) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition.size());
    int status = 0;
    // An emulator may add a line of its own after the handler's.
    EXPECT_EQ(Handled(c.condition, status).substr(0, c.written.size()), c.written);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  }
}

}  // namespace
