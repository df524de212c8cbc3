// SPDX-License-Identifier: MIT
// What the built executable must be, read from its ELF headers: one file
// that needs nothing at run time, position independent where the C library
// can start it so, with its relocated data read-only before main, no
// executable stack, and main's own code carrying a stack canary and the
// processor's control-flow marks where it has them. Given a stripped copy
// of it in ADD_ELF (the packaged /usr/bin/add), the headers are checked
// there too, and its code must be the build's byte for byte (unless
// ADD_ELF_OTHER_BUILD says it comes of another build). The test runs
// on the machine add is built for, so the file's class and byte order are
// the test's own.
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>
#include <linux/audit.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confine/filter.h"

namespace {

// The C library's own names for the structures of this machine's class.
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
constexpr unsigned char kClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;
// The same four bits in either class.
constexpr unsigned SymbolType(unsigned char info) { return ELF64_ST_TYPE(info); }

class Elf {
 public:
  explicit Elf(const char* path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  [[nodiscard]] bool valid() const {
    return bytes_.size() >= sizeof(Ehdr) && std::memcmp(bytes_.data(), ELFMAG, SELFMAG) == 0 &&
           bytes_[EI_CLASS] == kClass;
  }
  [[nodiscard]] const Ehdr& header() const { return *At<Ehdr>(0); }

  [[nodiscard]] std::vector<Phdr> segments() const {
    return Table<Phdr>(header().e_phoff, header().e_phnum);
  }
  [[nodiscard]] std::vector<Shdr> sections() const {
    return Table<Shdr>(header().e_shoff, header().e_shnum);
  }

  // The entries of the dynamic section.
  [[nodiscard]] std::vector<Dyn> dynamic() const {
    const std::vector<Phdr> all = segments();
    const auto segment = std::find_if(all.begin(), all.end(),
                                      [](const Phdr& entry) { return entry.p_type == PT_DYNAMIC; });
    if (segment == all.end()) return {};
    return Table<Dyn>(segment->p_offset, segment->p_filesz / sizeof(Dyn));
  }

  // The name and bytes of every section that holds machine code.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> code_sections() const {
    const std::vector<Shdr> all = sections();
    std::vector<std::pair<std::string, std::string>> found;
    if (header().e_shstrndx >= all.size()) return found;
    const Shdr& names = all[header().e_shstrndx];
    for (const Shdr& section : all) {
      if ((section.sh_flags & SHF_EXECINSTR) == 0 || section.sh_type != SHT_PROGBITS) continue;
      if (section.sh_offset + section.sh_size > bytes_.size()) return {};
      found.emplace_back(bytes_.data() + names.sh_offset + section.sh_name,
                         bytes_.substr(section.sh_offset, section.sh_size));
    }
    return found;
  }

  // The machine code of the function `name`, from the symbol table.
  [[nodiscard]] std::string_view Function(std::string_view name) const {
    return FunctionAt(name, nullptr);
  }

  // The same, and where the function's code starts in memory.
  [[nodiscard]] std::string_view FunctionAt(std::string_view name, std::uint64_t* address) const {
    const std::vector<Shdr> all = sections();
    for (const Shdr& table : all) {
      if (table.sh_type != SHT_SYMTAB) continue;
      const Shdr& strings = all.at(table.sh_link);
      for (const Sym& symbol : Table<Sym>(table.sh_offset, table.sh_size / sizeof(Sym))) {
        if (SymbolType(symbol.st_info) != STT_FUNC || symbol.st_shndx >= all.size()) continue;
        if (std::string_view(bytes_.data() + strings.sh_offset + symbol.st_name) != name) continue;
        const Shdr& code = all[symbol.st_shndx];
        if (address != nullptr) *address = symbol.st_value;
        return {bytes_.data() + code.sh_offset + (symbol.st_value - code.sh_addr), symbol.st_size};
      }
    }
    return {};
  }

 private:
  template <typename T>
  const T* At(std::size_t offset) const {
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }
  template <typename T>
  std::vector<T> Table(std::size_t offset, std::size_t count) const {
    if (offset + count * sizeof(T) > bytes_.size()) return {};
    std::vector<T> entries(count);
    std::memcpy(entries.data(), bytes_.data() + offset, count * sizeof(T));
    return entries;
  }

  std::string bytes_;
};

// Stack-clash protection, as any compiler makes it: a frame of more than a
// page is taken a page at a time, and each new page is written at the stack
// pointer at once (whether by an or of $0 or a mov), so that the guard page
// is always met. Read from the code of
// console::LoadZoneRules, which takes more than a page: every subtraction of
// a constant from the stack pointer (48 81 ec imm32, 81 ec imm32 on i386)
// is of a page at most, at least one of a whole page, and each whole page is
// followed by an instruction that addresses (%rsp) itself (ModRM of mod
// 00, r/m 100, SIB 0x24).
void ExpectX86StackProbed(std::string_view code, bool wide) {
  ASSERT_FALSE(code.empty()) << "no symbol for console::LoadZoneRules";
  constexpr std::uint32_t kPage = 4096;
  const std::string_view sub = wide ? std::string_view("\x48\x81\xec", 3) : "\x81\xec";
  int pages = 0;
  for (std::size_t i = code.find(sub); i != std::string_view::npos; i = code.find(sub, i + 1)) {
    if (i + sub.size() + 4 > code.size()) break;
    std::uint32_t amount = 0;
    std::memcpy(&amount, code.data() + i + sub.size(), 4);
    EXPECT_LE(amount, kPage) << "console::LoadZoneRules moves the stack pointer " << amount
                             << " bytes at once, past the guard page: no stack-clash protection";
    if (amount != kPage) continue;
    ++pages;
    std::size_t next = i + sub.size() + 4;
    if (next < code.size() && (static_cast<unsigned char>(code[next]) & 0xf0U) == 0x40U) ++next;
    const bool touched = next + 3 <= code.size() &&
                         (static_cast<unsigned char>(code[next + 1]) & 0xc7U) == 0x04U &&
                         code[next + 2] == '\x24';
    EXPECT_TRUE(touched) << "console::LoadZoneRules moves a page down the stack and does not "
                            "touch it at once: no stack-clash protection";
  }
  EXPECT_GT(pages, 0) << "console::LoadZoneRules takes no page of stack a page at a time: "
                         "either its frame no longer exceeds a page, and shows nothing, or the "
                         "stack is not probed";
}

// x86: main starts with a branch-target mark (endbr64, endbr32) and reads
// the stack canary from the thread's block, whichever instruction reads it:
// %fs:0x28 on x86-64, an absolute displacement after a ModRM of mod 00 and
// r/m 100 and a SIB of 0x25; %gs:0x14 on i386, after a ModRM of mod 00 and
// r/m 101, or in the accumulator's own form (65 a1); each after the segment
// prefix, an optional REX prefix and a one-byte opcode.
void ExpectX86MainProtected(const Elf& elf) {
  const bool wide = elf.header().e_machine == EM_X86_64;
  const std::string_view main = elf.Function("main");
  ASSERT_FALSE(main.empty()) << "no symbol for main";
  EXPECT_EQ(main.substr(0, 4), std::string_view(wide ? "\xf3\x0f\x1e\xfa" : "\xf3\x0f\x1e\xfb", 4))
      << "main has no endbr";
  const std::string_view displacement =
      wide ? std::string_view("\x25\x28\x00\x00\x00", 5) : std::string_view("\x14\x00\x00\x00", 4);
  const char segment = wide ? '\x64' : '\x65';
  const unsigned addressing = wide ? 0x04U : 0x05U;
  bool canary =
      !wide && main.find(std::string_view("\x65\xa1\x14\x00\x00\x00", 6)) != std::string_view::npos;
  for (std::size_t i = main.find(displacement); i != std::string_view::npos && !canary;
       i = main.find(displacement, i + 1)) {
    if (i < 3) continue;
    const auto modrm = static_cast<unsigned char>(main[i - 1]);
    canary = (modrm & 0xc7U) == addressing &&
             (main[i - 3] == segment || (i >= 4 && main[i - 4] == segment));
  }
  EXPECT_TRUE(canary) << "main has no stack protector";
  ExpectX86StackProbed(elf.Function("_ZN7console13LoadZoneRulesEv"), wide);
}

// 64-bit ARM: main starts at a branch-target landing pad (bti c, or paciasp,
// which is one too), signs its return address and checks it before
// returning, and calls __stack_chk_fail when its canary has changed. The
// C library's objects carry no BTI marks, so the ELF note cannot show it.
void ExpectArmMainProtected(const Elf& elf) {
  std::uint64_t main_at = 0;
  std::uint64_t check_at = 0;
  const std::string_view main = elf.FunctionAt("main", &main_at);
  static_cast<void>(elf.FunctionAt("__stack_chk_fail", &check_at));
  ASSERT_FALSE(main.empty()) << "no symbol for main";
  const auto word = [&main](std::size_t i) {
    std::uint32_t instruction = 0;
    std::memcpy(&instruction, main.data() + i, 4);
    return instruction;
  };
  constexpr std::uint32_t kBtiC = 0xd503245f;
  constexpr std::uint32_t kPaciasp = 0xd503233f;
  constexpr std::uint32_t kAutiasp = 0xd50323bf;
  ASSERT_GE(main.size(), 4u);
  EXPECT_TRUE(word(0) == kBtiC || word(0) == kPaciasp) << "main starts at no landing pad";
  bool signs = false;
  bool authenticates = false;
  bool checks_canary = false;
  for (std::size_t i = 0; i + 4 <= main.size(); i += 4) {
    const std::uint32_t instruction = word(i);
    signs = signs || instruction == kPaciasp;
    authenticates = authenticates || instruction == kAutiasp;
    if ((instruction & 0xfc000000U) == 0x94000000U) {  // bl, 26-bit word offset
      const auto offset =
          static_cast<std::int64_t>(static_cast<std::int32_t>(instruction << 6) >> 6) * 4;
      checks_canary = checks_canary || main_at + i + static_cast<std::uint64_t>(offset) == check_at;
    }
  }
  EXPECT_TRUE(signs) << "main does not sign its return address";
  EXPECT_TRUE(authenticates) << "main does not check its return address";
  EXPECT_TRUE(checks_canary && check_at != 0) << "main has no stack protector";
}

// What the build makes of each machine, as its toolchain allows
// (CMakeLists.txt says why): a static PIE, or a static executable at a fixed
// address; its relative relocations packed; and main's own protections,
// read from its code. Elsewhere main's canary is read from no code (that
// would take a decoder for each machine): the compile commands'
// -fstack-protector-strong stands for it (the test hardening_flags).
struct Promise {
  bool position_independent;
  bool packed_relocations;
  void (*main_protected)(const Elf&);
};
Promise PromiseFor(unsigned machine) {
  switch (machine) {
    case EM_X86_64:
    case EM_386:
      return {true, true, ExpectX86MainProtected};
    case EM_AARCH64:
      return {true, false, ExpectArmMainProtected};
    case EM_LOONGARCH:
      return {true, true, nullptr};
    default:
      return {false, false, nullptr};
  }
}

// The headers of an executable that needs nothing at run time and is
// hardened as the build promises; these survive stripping.
void ExpectHardenedSelfContained(const Elf& elf) {
  const Promise promise = PromiseFor(elf.header().e_machine);
  EXPECT_EQ(elf.header().e_type, promise.position_independent ? ET_DYN : ET_EXEC)
      << (promise.position_independent ? "not position independent" : "not a static executable");

  bool relro = false;
  bool stack_marked = false;
  bool dynamic = false;
  for (const Phdr& segment : elf.segments()) {
    EXPECT_NE(segment.p_type, PT_INTERP) << "needs a dynamic loader";
    relro = relro || segment.p_type == PT_GNU_RELRO;
    dynamic = dynamic || segment.p_type == PT_DYNAMIC;
    if (segment.p_type == PT_GNU_STACK) {
      stack_marked = true;
      EXPECT_EQ(segment.p_flags & PF_X, 0u) << "executable stack";
    }
  }
  EXPECT_TRUE(relro) << "no read-only relocations";
  EXPECT_TRUE(stack_marked) << "no stack marking, so the stack would be executable";
  // A fixed-address static executable has no relocations to bind.
  EXPECT_EQ(dynamic, promise.position_independent)
      << "a dynamic section where none belongs, or none";

  bool bind_now = false;
  bool packed_relocations = false;
  for (const Dyn& entry : elf.dynamic()) {
    EXPECT_NE(entry.d_tag, DT_NEEDED) << "needs a shared library";
    bind_now = bind_now || (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) ||
               (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW) != 0);
    packed_relocations = packed_relocations || entry.d_tag == DT_RELR;
  }
  if (promise.position_independent) {
    EXPECT_TRUE(bind_now) << "relocations are not all made at start";
  }
  // Unpacked, a start applies some thirteen hundred of them one by one.
  if (promise.packed_relocations) {
    EXPECT_TRUE(packed_relocations) << "relative relocations are not packed (no DT_RELR)";
  }
}

TEST(ElfTest, HardenedSelfContainedExecutable) {
  const Elf elf(ADD_EXECUTABLE);
  ASSERT_TRUE(elf.valid()) << ADD_EXECUTABLE;
  ExpectHardenedSelfContained(elf);

  // A failed library assertion ends add without the C++ exception runtime,
  // whose emergency pool would otherwise be allocated at every start.
  for (const char* runtime : {"__gxx_personality_v0", "__cxa_demangle", "__cxa_throw"}) {
    EXPECT_TRUE(elf.Function(runtime).empty()) << "links " << runtime;
  }

  const Promise promise = PromiseFor(elf.header().e_machine);
  if (promise.main_protected != nullptr) promise.main_protected(elf);

  // A stripped copy keeps no symbols to find main by: it is checked by its
  // headers and by holding the very code checked above, unless it comes of
  // another build (ADD_ELF_OTHER_BUILD: an installed package, built with
  // whatever toolchain the archive had).
  const char* const copy_path = std::getenv("ADD_ELF");
  if (copy_path == nullptr) {
    EXPECT_EQ(std::getenv("ADD_ELF_OTHER_BUILD"), nullptr) << "ADD_ELF_OTHER_BUILD, but no ADD_ELF";
    return;
  }
  const Elf copy(copy_path);
  ASSERT_TRUE(copy.valid()) << copy_path;
  ExpectHardenedSelfContained(copy);
  // As a package ships it: its symbols are in the debugging package.
  const std::vector<Shdr> sections = copy.sections();
  EXPECT_TRUE(std::none_of(sections.begin(), sections.end(),
                           [](const Shdr& section) { return section.sh_type == SHT_SYMTAB; }))
      << copy_path << " is not stripped: no packaged add";
  if (std::getenv("ADD_ELF_OTHER_BUILD") != nullptr) return;
  const auto code = elf.code_sections();
  ASSERT_FALSE(code.empty()) << "no code sections in " << ADD_EXECUTABLE;
  EXPECT_TRUE(copy.code_sections() == code)
      << copy_path << " holds other code than " << ADD_EXECUTABLE;
}

// The filter's architecture is the one add is built for: the kernel names
// the machine, word size and byte order of each call by the ELF machine
// and class of the code that made it, and a filter that names another
// refuses every call, its own write and exit included.
TEST(ElfTest, TheFilterNamesTheMachineAddIsBuiltFor) {
  const Elf elf(ADD_EXECUTABLE);
  ASSERT_TRUE(elf.valid()) << ADD_EXECUTABLE;
  const std::uint32_t arch = confine::kFilterArchitecture;
  EXPECT_EQ(arch & 0xffffU, elf.header().e_machine);
  EXPECT_EQ((arch & __AUDIT_ARCH_64BIT) != 0, elf.header().e_ident[EI_CLASS] == ELFCLASS64);
  EXPECT_EQ((arch & __AUDIT_ARCH_LE) != 0, elf.header().e_ident[EI_DATA] == ELFDATA2LSB);
}

}  // namespace
