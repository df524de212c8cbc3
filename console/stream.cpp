// SPDX-License-Identifier: MIT
#include "console/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console/coverage.h"

namespace console {
namespace {

// The reader of a pipe has gone. A process that inherited SIGPIPE ignored or
// blocked would otherwise go on as if its output had been delivered, so put
// the default action back and take the signal.
[[noreturn]] void DieOfBrokenPipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  static_cast<void>(sigaction(SIGPIPE, &action, nullptr));
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A SIGPIPE that the write left pending while blocked arrives here; one
  // that was ignored was discarded, so raise it afresh.
  static_cast<void>(sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr));
  WriteCoverage();
  static_cast<void>(raise(SIGPIPE));
  // Still here: the first process of a PID namespace, which the kernel never
  // ends by a signal of its own. End at once all the same, with the status
  // a shell shows for the signal.
  _exit(128 + SIGPIPE);
}

}  // namespace

int AwaitReady(int fd, short events) {
  // EAGAIN from a descriptor in blocking mode is its owner's timeout
  // (SO_RCVTIMEO, SO_SNDTIMEO) running out: a failed call, not a wait.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_NONBLOCK) == 0) return EAGAIN;
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0) {
    // (poll on one open descriptor fails only for want of kernel memory,
    // which no test here can bring about.)
    if (errno != EINTR) return errno;
  }
  return 0;
}

void WriteAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = Retried([fd, next, left] { return write(fd, next, left); },
                                    [fd] { return AwaitReady(fd, POLLOUT); });
    if (written < 0 && errno == EPIPE) DieOfBrokenPipe();
    if (written <= 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace console
