// SPDX-License-Identifier: MIT
// Reads arbitrary bytes as a file of zone rules and breaks instants across
// all of time down by them: nothing the file holds may read or write past
// what was read, or overflow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "console/zone.h"

namespace {

// The file the rules are read from: one of memory, named through /proc.
const std::string& RulesFile() {
  static const std::string name = [] {
    const int file = memfd_create("zone", MFD_CLOEXEC);
    if (file < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(file);
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& name = RulesFile();
  const int file = std::atoi(name.c_str() + sizeof "/proc/self/fd/" - 1);
  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  setenv("TZ", name.c_str(), 1);
  console::LoadZoneRules();
  // The far ends, the epoch, and a spread between them.
  std::tm local{};
  for (const std::time_t when : {INT64_MIN, INT64_MIN + 1, -(std::time_t{1} << 59), std::time_t{-1},
                                 std::time_t{0}, std::time_t{1} << 31, std::time_t{1} << 33,
                                 std::time_t{1} << 59, INT64_MAX - 1, INT64_MAX}) {
    if (console::LocalTime(when, local) && (local.tm_sec < 0 || local.tm_sec > 61)) std::abort();
  }
  return 0;
}
