// SPDX-License-Identifier: MIT
// No memory of the process both writable and executable, whatever
// personality its parent handed down.
#ifndef ADD_CONFINE_MEMORY_H_
#define ADD_CONFINE_MEMORY_H_

namespace confine {

// Where the process started with the READ_IMPLIES_EXEC personality (setarch
// -X, or a parent that is an old 32-bit program), which 32-bit kernels
// honour by making every readable mapping executable too: clears it, so
// that no later mapping is, and takes execute off what is already mapped,
// the program's own segments as its program headers give them, its heap
// and its stack. Elsewhere one call, and nothing changes.
void TakeExecuteOffData();

}  // namespace confine

#endif  // ADD_CONFINE_MEMORY_H_
