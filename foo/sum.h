// SPDX-License-Identifier: MIT
// The addition behind `add`.
#ifndef ADD_FOO_SUM_H_
#define ADD_FOO_SUM_H_

#include <cstdint>

namespace foo {

// Returns a + b in signed 64-bit two's complement, wrapping around on
// overflow instead of trapping: Sum(INT64_MAX, 1) is INT64_MIN. It has no
// other effect and cannot fail.
std::int64_t Sum(std::int64_t a, std::int64_t b);

}  // namespace foo

#endif  // ADD_FOO_SUM_H_
