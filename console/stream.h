// SPDX-License-Identifier: MIT
// Raw descriptor helpers shared by the prompts, the operand reader and the
// report writer. Nothing here buffers: each call is the system calls it names.
#ifndef ADD_CONSOLE_STREAM_H_
#define ADD_CONSOLE_STREAM_H_

#include <sys/types.h>

#include <cerrno>
#include <string_view>

namespace console {

// The one rule of every request on a descriptor: makes the request `call`
// (read(2) or write(2) in all but name: a count, or -1 with errno set),
// again when a signal interrupted it, and again after EAGAIN once `await`
// (AwaitReady, or a test's stand-in) returns 0. Returns the count, or -1
// with errno set to the error that ended it. Inlined into each caller, so
// that a read of one byte costs no call more than the read itself.
template <typename Call, typename Await>
[[gnu::always_inline]] inline ssize_t Retried(Call call, Await await) {
  for (;;) {
    const ssize_t count = call();
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int error = await();
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
}

// After a read or write of `fd` failed with EAGAIN: blocks until `fd` is
// ready for `events` (POLLIN or POLLOUT), where it is in non-blocking mode,
// retrying on EINTR, and returns 0; returns EAGAIN where it is not (its
// owner's timeout ran out), or the error number of a call that failed.
// Only a descriptor in non-blocking mode is ever waited on.
int AwaitReady(int fd, short events);

// Hands `bytes` to `fd` in one write request, continuing at once with the
// rest after a partial write and waiting for a full non-blocking descriptor
// to drain. A write that fails with EPIPE ends the process by SIGPIPE,
// whatever disposition or mask it inherited (as the first process of a PID
// namespace, with exit status 141); any other failure (a send timeout, the
// file-size limit) gives up the rest, and is ignored.
void WriteAll(int fd, std::string_view bytes);

}  // namespace console

#endif  // ADD_CONSOLE_STREAM_H_
