// SPDX-License-Identifier: MIT
#include "confine/memory.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's own name

namespace confine {
namespace {

std::uintptr_t PageSize() { return static_cast<std::uintptr_t>(getauxval(AT_PAGESZ)); }
std::uintptr_t Down(std::uintptr_t at) { return at & ~(PageSize() - 1); }
std::uintptr_t Up(std::uintptr_t at) { return Down(at + PageSize() - 1); }

// Sets [from, to), rounded out to whole pages, to `protection`.
void Protect(std::uintptr_t from, std::uintptr_t to, int protection) {
  const std::uintptr_t start = Down(from);
  static_cast<void>(mprotect(reinterpret_cast<void*>(start), Up(to) - start, protection));
}

int ProtectionOf(const ElfW(Phdr) & segment) {
  return ((segment.p_flags & PF_R) != 0 ? PROT_READ : 0) |
         ((segment.p_flags & PF_W) != 0 ? PROT_WRITE : 0) |
         ((segment.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
}

}  // namespace

void TakeExecuteOffData() {
  const int persona = personality(0xffffffff);
  if (persona == -1 || (persona & READ_IMPLIES_EXEC) == 0) return;
  static_cast<void>(personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)));

  // The segments, each to its own protection, then the part made read-only
  // once relocated; where the program is loaded is where its ELF header
  // stands, less the address the segment that holds it was linked for.
  const auto* const headers = reinterpret_cast<const ElfW(Phdr)*>(
      reinterpret_cast<const char*>(&__ehdr_start) + __ehdr_start.e_phoff);
  std::uintptr_t bias = reinterpret_cast<std::uintptr_t>(&__ehdr_start);
  std::uintptr_t end = 0;
  for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (headers[i].p_type == PT_LOAD && headers[i].p_offset == 0) bias -= headers[i].p_vaddr;
  }
  for (const ElfW(Phdr)* segment = headers; segment < headers + __ehdr_start.e_phnum; ++segment) {
    if (segment->p_type != PT_LOAD) continue;
    const std::uintptr_t from = bias + segment->p_vaddr;
    Protect(from, from + segment->p_memsz, ProtectionOf(*segment));
    if (from + segment->p_memsz > end) end = from + segment->p_memsz;
  }
  for (const ElfW(Phdr)* segment = headers; segment < headers + __ehdr_start.e_phnum; ++segment) {
    if (segment->p_type != PT_GNU_RELRO) continue;
    Protect(bias + segment->p_vaddr, bias + segment->p_vaddr + segment->p_memsz, PROT_READ);
  }

  // The heap, page by page down from the break to the first page not
  // mapped (it starts past a random gap), never into the program where the
  // heap follows it.
  const auto brk = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t lowest = brk > end ? Up(end) : PageSize();
  for (std::uintptr_t page = Down(brk - 1); page >= lowest; page -= PageSize()) {
    if (mprotect(reinterpret_cast<void*>(page), PageSize(), PROT_READ | PROT_WRITE) != 0) break;
  }

  // The stack, whole, from the page of the program's name, which the kernel
  // puts at its very top, down to where it may grow.
  const auto* const name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name != nullptr) {
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name);
    static_cast<void>(mprotect(reinterpret_cast<void*>(Down(top)), PageSize(),
                               PROT_READ | PROT_WRITE | PROT_GROWSDOWN));
  }
}

}  // namespace confine
