// SPDX-License-Identifier: MIT
// The confined floor's confinement: add's own, called as add calls it.
#include "confine/confine.h"

extern "C" void floor_confine() {
  confine::TakeExecuteOffData();
  confine::Enter();
}
