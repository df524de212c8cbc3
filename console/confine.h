// SPDX-License-Identifier: MIT
// Giving up, once start-up is done, every right the program does not use.
#ifndef ADD_CONSOLE_CONFINE_H_
#define ADD_CONSOLE_CONFINE_H_

namespace console {

// Sets no-new-privileges and confines the process with Landlock for the rest
// of its life: no file or directory can be opened, created, removed, renamed,
// truncated or executed, no TCP port bound or connected, and, where the
// kernel scopes them, no signal sent and no abstract UNIX socket reached
// beyond the process. Descriptors already open keep working. Handles exactly
// the rights of the Landlock ABI the kernel reports; without Landlock it
// changes nothing else and says nothing. Returns that ABI, or 0 unconfined.
int Confine();

}  // namespace console

#endif  // ADD_CONSOLE_CONFINE_H_
