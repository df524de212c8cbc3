// SPDX-License-Identifier: MIT
// The one step by which the program gives up, once start-up is done, every
// right it does not use.
#ifndef ADD_CONFINE_CONFINE_H_
#define ADD_CONFINE_CONFINE_H_

#include "confine/filter.h"
#include "confine/landlock.h"
#include "confine/memory.h"

namespace confine {

// Closes every descriptor but the three standard streams, confines the
// process with Landlock where the kernel has it, and, with `filter_calls`,
// installs the system-call allow-list; TakeExecuteOffData comes before it,
// as early as can be. Best effort: what the kernel lacks is gone without a
// word, and the run goes on; only a filter the kernel refuses as malformed
// ends it, by abort.
inline void Enter(bool filter_calls = true) {
  CloseInheritedDescriptors();
  Landlock();
  if (filter_calls) FilterSystemCalls();
}

}  // namespace confine

#endif  // ADD_CONFINE_CONFINE_H_
