// SPDX-License-Identifier: MIT
// Raw descriptor helpers shared by the prompts, the operand reader and the
// report writer. Nothing here buffers: each call is the system calls it names.
#ifndef ADD_CONSOLE_STREAM_H_
#define ADD_CONSOLE_STREAM_H_

#include <string_view>

namespace console {

// Blocks until `fd` is ready for `events` (POLLIN or POLLOUT), as a
// descriptor in non-blocking mode needs before it is read or written again.
// Retries on EINTR. Returns 0, or the error number of a poll that failed.
int AwaitReady(int fd, short events);

// Hands `bytes` to `fd` in one write request, continuing at once with the
// rest after a partial write and waiting for a full non-blocking descriptor
// to drain. A write that fails with EPIPE ends the process by SIGPIPE,
// whatever disposition or mask it inherited; any other failure is ignored.
void WriteAll(int fd, std::string_view bytes);

}  // namespace console

#endif  // ADD_CONSOLE_STREAM_H_
