// SPDX-License-Identifier: MIT
#include "confine/memory.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's own name

namespace confine {
namespace {

// Addresses as byte pointers, so that whole pages are reached by arithmetic
// on pointers alone.
std::size_t PageSize() { return static_cast<std::size_t>(getauxval(AT_PAGESZ)); }
// cppcheck-suppress constParameterPointer ; what it returns is written through
char* Down(char* at) { return at - (reinterpret_cast<std::uintptr_t>(at) % PageSize()); }
char* Up(char* at) { return Down(at + PageSize() - 1); }

// Sets [from, to), rounded out to whole pages, to `protection`.
void Protect(char* from, char* to, int protection) {
  char* const start = Down(from);
  static_cast<void>(mprotect(start, static_cast<std::size_t>(Up(to) - start), protection));
}

int ProtectionOf(const ElfW(Phdr) & segment) {
  return ((segment.p_flags & PF_R) != 0 ? PROT_READ : 0) |
         ((segment.p_flags & PF_W) != 0 ? PROT_WRITE : 0) |
         ((segment.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
}

}  // namespace

char* Loaded(char* header, const ProgramHeader* headers, std::size_t count, Address linked) {
  ElfW(Addr) linked_at = 0;
  for (const ElfW(Phdr)* segment = headers; segment < headers + count; ++segment) {
    if (segment->p_type == PT_LOAD && segment->p_offset == 0) linked_at = segment->p_vaddr;
  }
  return header + (linked - linked_at);
}

void TakeExecuteOffData(char* const argv[]) {
  const int persona = personality(0xffffffff);
  if (persona == -1 || (persona & READ_IMPLIES_EXEC) == 0) return;
  static_cast<void>(personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)));
  const int cleared = personality(0xffffffff);
  if (cleared == -1 || (cleared & READ_IMPLIES_EXEC) != 0) return;  // refused: it stays

  // What the C library mapped before main cannot be found without /proc:
  // where its tunables map allocations apart, it is writable and
  // executable. A new image maps nothing under the flag. Once only, marked
  // in the environment it is handed: where the kernel sets the flag again
  // at the start, the new image mends in place.
  constexpr const char* kStartedAfresh = "ADD_STARTED_AFRESH";
  if (argv != nullptr && std::getenv(kStartedAfresh) == nullptr &&
      setenv(kStartedAfresh, "1", 1) == 0) {
    const auto* const self = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT: auxv
    if (self != nullptr) execve(self, argv, environ);
  }
  static_cast<void>(unsetenv(kStartedAfresh));

  // The segments, each to its own protection, then the part made read-only
  // once relocated.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): mprotect's pointer
  char* const header = const_cast<char*>(reinterpret_cast<const char*>(&__ehdr_start));
  const auto* const headers = reinterpret_cast<const ElfW(Phdr)*>(header + __ehdr_start.e_phoff);
  const std::size_t count = __ehdr_start.e_phnum;
  const ElfW(Phdr)* const last = headers + count;
  char* end = header;
  for (const ElfW(Phdr)* segment = headers; segment < last; ++segment) {
    if (segment->p_type != PT_LOAD) continue;
    char* const from = Loaded(header, headers, count, segment->p_vaddr);
    Protect(from, from + segment->p_memsz, ProtectionOf(*segment));
    end = std::max(end, from + segment->p_memsz);
  }
  for (const ElfW(Phdr)* segment = headers; segment < last; ++segment) {
    if (segment->p_type != PT_GNU_RELRO) continue;
    char* const from = Loaded(header, headers, count, segment->p_vaddr);
    Protect(from, from + segment->p_memsz, PROT_READ);
  }

  // The heap, page by page down from the break to the first page not
  // mapped (it starts past a random gap), never into the program where the
  // heap follows it.
  char* const brk = static_cast<char*>(sbrk(0));
  for (char* page = Down(brk - 1); page >= Up(end) || brk < header; page -= PageSize()) {
    if (mprotect(page, PageSize(), PROT_READ | PROT_WRITE) != 0) break;
  }

  // The stack, whole, from the page of the program's name, which the kernel
  // puts at its very top, down to where it may grow.
  const auto* const name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT: auxv
  if (name != nullptr) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): mprotect's pointer
    char* const top = const_cast<char*>(name) + std::strlen(name);
    static_cast<void>(mprotect(Down(top), PageSize(), PROT_READ | PROT_WRITE | PROT_GROWSDOWN));
  }
}

}  // namespace confine
