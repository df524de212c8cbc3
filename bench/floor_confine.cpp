// SPDX-License-Identifier: MIT
// The confined floor's confinement: add's own, called as add calls it.
#include "confine/confine.h"

extern "C" void floor_confine(char* argv[]) {
  confine::TakeExecuteOffData(argv);
  confine::Enter();
}
