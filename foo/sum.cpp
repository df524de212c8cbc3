// SPDX-License-Identifier: MIT
#include "foo/sum.h"

namespace foo {

std::int64_t Sum(std::int64_t a, std::int64_t b) {
  // Unsigned addition wraps by definition, and since C++20 converting the
  // result back to signed keeps its bits.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace foo
