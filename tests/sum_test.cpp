// SPDX-License-Identifier: MIT
#include "foo/sum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The sum is spelled out in each row, since a plain a + b here would be undefined on signed
// overflow.
struct SumCase {
  std::int64_t a, b, sum;
};

// Wrapping is modulo 2^64: kMax + kMax is 2^64 - 2, which reads back as -2.
TEST(SumTest, AddsAndWrapsAroundAtTheEdges) {
  const SumCase cases[] = {
      {3, 4, 7},        {-5, 5, 0},      {0, 0, 0},        {kMax, 1, kMin}, {kMin, -1, kMax},
      {kMax, kMax, -2}, {kMin, kMin, 0}, {kMax, kMin, -1}, {-1, -1, -2},
  };
  for (const SumCase& c : cases) {
    EXPECT_EQ(foo::Sum(c.a, c.b), c.sum) << c.a << " + " << c.b;
    // Swapped operands must agree, so a row needs only one order.
    EXPECT_EQ(foo::Sum(c.b, c.a), c.sum) << c.b << " + " << c.a;
  }
}

}  // namespace
