// SPDX-License-Identifier: MIT
// The confined floor's confinement: add's own, called as add calls it.
#include "console/confine.h"
#include "console/filter.h"

extern "C" void floor_confine() {
  console::CloseInheritedDescriptors();
  console::Confine();
  console::FilterSystemCalls();
}
