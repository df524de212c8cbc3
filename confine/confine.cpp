// SPDX-License-Identifier: MIT
#include "confine/confine.h"

#include "confine/filter.h"
#include "confine/landlock.h"

namespace confine {

void Enter(bool filter_calls) {
  CloseInheritedDescriptors();
  Landlock();
  // Last, so that the filter's allow-list need not cover the calls made above.
  if (filter_calls) FilterSystemCalls();
}

}  // namespace confine
