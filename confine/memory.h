// SPDX-License-Identifier: MIT
// No memory of the process both writable and executable, whatever
// personality its parent handed down.
#ifndef ADD_CONFINE_MEMORY_H_
#define ADD_CONFINE_MEMORY_H_

#include <link.h>

#include <cstddef>

namespace confine {

// Where the process started with the READ_IMPLIES_EXEC personality (setarch
// -X, or a parent that is an old 32-bit program), which 32-bit kernels
// honour by making every readable mapping executable too: clears it, so
// that no later mapping is, and starts the program afresh, as `argv` and
// the environment started it, so that nothing is left mapped under it: not
// even what the C library mapped before main. Where it cannot be started
// again, or the kernel sets the flag anew at each start (on a processor
// that cannot refuse to run data), takes execute off what it can find
// mapped: the program's own segments as its program headers give them, its
// heap and its stack. Where the flag cannot be cleared (a caller's filter
// refuses it), it stays. Elsewhere one call, and nothing changes. With no
// `argv`, it mends in place alone.
void TakeExecuteOffData(char* const argv[]);

// Where the part of a program linked for `linked` stands in memory, given
// where its ELF header was loaded and its `count` program headers: all of
// it moved as far as the header stands from the address that the segment
// holding the header was linked for (0 in a position-independent program,
// its link address in one linked at a fixed address).
using ProgramHeader = ElfW(Phdr);
using Address = ElfW(Addr);
char* Loaded(char* header, const ProgramHeader* headers, std::size_t count, Address linked);

}  // namespace confine

#endif  // ADD_CONFINE_MEMORY_H_
