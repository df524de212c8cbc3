// SPDX-License-Identifier: MIT
#include "console/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(BufferTest, KeepsEveryByteAcrossGrowth) {
  // Piece sizes chosen to land on, just before and just past each capacity.
  const std::size_t sizes[] = {1, 30, 1, 1, 31, 33, 64, 1, 127, 1000, 70000};
  console::Buffer buffer;
  std::string expected;
  char next = 'a';
  for (const std::size_t size : sizes) {
    const std::string piece(size, next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    buffer.Append(piece);
    expected += piece;
    ASSERT_EQ(buffer.view(), expected);
  }
  buffer.Append('\0');
  expected += '\0';
  EXPECT_EQ(buffer.view(), expected);
}

TEST(BufferTest, ReserveKeepsContentsAndEmptyAppendsNothing) {
  console::Buffer buffer(std::string_view("head"));
  buffer.Reserve(1 << 20);
  buffer.Append(std::string_view());
  buffer.Append("tail");
  EXPECT_EQ(buffer.view(), "headtail");
  EXPECT_FALSE(buffer.empty());
  EXPECT_TRUE(console::Buffer().empty());
}

TEST(BufferTest, MovesLeaveTheSourceEmpty) {
  console::Buffer source(std::string_view("moved"));
  console::Buffer target(std::move(source));
  EXPECT_EQ(target.view(), "moved");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined

  console::Buffer other(std::string_view("replaced"));
  other = std::move(target);
  EXPECT_EQ(other.view(), "moved");
  EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
  source.Append("reused");
  EXPECT_EQ(source.view(), "reused");
}

}  // namespace
