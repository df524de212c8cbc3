// SPDX-License-Identifier: MIT
#include "console/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks console::Buffer against the text it should hold: bytes added behind or in front must read
// back in order across growth, and a move must leave its source empty and ready for use. The tests
// share no buffer, but one swaps the global console::buffer_realloc to count blocks and puts
// std::realloc back, so that later tests do not run through its counter.
TEST(BufferTest, KeepsEveryByteAcrossGrowth) {
  // Piece sizes chosen to land on, just before and just past each capacity.
  const std::size_t sizes[] = {1, 30, 1, 1, 31, 33, 64, 1, 127, 1000, 70000};
  console::Buffer buffer;
  std::string expected;
  char next = 'a';
  for (const std::size_t size : sizes) {
    const std::string piece(size, next);
    // A new letter for the next piece makes a lost or misplaced piece show in the comparison.
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    ASSERT_TRUE(buffer.Append(piece));
    expected += piece;
    ASSERT_EQ(buffer.view(), expected);
  }
  ASSERT_TRUE(buffer.Append('\0'));
  expected += '\0';
  EXPECT_EQ(buffer.view(), expected);
}

// Growth is geometric: a 16 MiB token read one byte at a time takes a few
// dozen blocks, not one for every few appends.
TEST(BufferTest, GrowsGeometrically) {
  // Static, because the lambda must capture nothing to convert to a plain function pointer; set to
  // 0 again below for a test repeated in the same process.
  static int grown = 0;
  grown = 0;
  console::buffer_realloc = [](void* block, std::size_t size) {
    ++grown;
    return std::realloc(block, size);
  };
  console::Buffer buffer;
  for (std::size_t i = 0; i < (std::size_t{16} << 20); ++i) ASSERT_TRUE(buffer.Append('9'));
  console::buffer_realloc = std::realloc;
  EXPECT_EQ(buffer.view().size(), std::size_t{16} << 20);
  // Doubling from the 128 bytes the object holds: 17 blocks.
  EXPECT_GE(grown, 1);
  EXPECT_LE(grown, 20);
}

TEST(BufferTest, ReserveKeepsContentsAndEmptyAppendsNothing) {
  console::Buffer buffer(std::string_view("head"));
  ASSERT_TRUE(buffer.Reserve(1 << 20));
  // A default string_view holds a null pointer and no bytes; appending it must succeed and change
  // nothing.
  ASSERT_TRUE(buffer.Append(std::string_view()));
  ASSERT_TRUE(buffer.Append("tail"));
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
  ASSERT_TRUE(source.Append("reused"));
  EXPECT_EQ(source.view(), "reused");
}

TEST(BufferTest, PrependsInTheRoomInFrontWithoutMovingTheBytes) {
  console::Buffer buffer;
  const std::string token(100000, '7');
  bool appended = true;
  // Append stands first in the condition, so a failure is remembered without skipping the digits
  // after it.
  for (const char digit : token) appended = buffer.Append(digit) && appended;
  ASSERT_TRUE(appended);
  // Taken after the last digit, since growth may move the block.
  const char* const first = buffer.view().data();
  ASSERT_TRUE(buffer.Prepend("head: "));
  ASSERT_TRUE(buffer.Prepend("2026/05/05 09:07:03 "));
  // 26 is the 6 bytes of "head: " plus the 20 of the stamp: the view must now start exactly that
  // far before the old first byte.
  EXPECT_EQ(buffer.view().data() + 26, first) << "the token was moved";
  ASSERT_TRUE(buffer.Append("\n"));
  EXPECT_EQ(buffer.view(), "2026/05/05 09:07:03 head: " + token + "\n");
}

TEST(BufferTest, PrependsPastTheRoomInFrontAndIntoAnEmptyBuffer) {
  // One byte more than the room in front can take.
  const std::string long_head(console::Buffer::kRoomInFront + 1, 'h');
  const struct {
    std::string bytes;
    std::vector<std::string> heads;
  } cases[] = {
      {"", {"x"}},
      {"", {long_head}},
      {"body", {long_head}},
      {"body", {std::string(40, 'a'), std::string(40, 'b'), "c"}},
      {std::string(1000, 'z'), {long_head, long_head, ""}},
  };
  for (const auto& c : cases) {
    console::Buffer buffer{std::string_view(c.bytes)};
    std::string expected = c.bytes;
    for (const std::string& head : c.heads) {
      ASSERT_TRUE(buffer.Prepend(head));
      // Later heads go in front of earlier ones: "a", then "b", reads "ba".
      expected.insert(0, head);
      ASSERT_EQ(buffer.view(), expected);
    }
    ASSERT_TRUE(buffer.Append(std::string(5000, 't')));  // grows behind the bytes
    EXPECT_EQ(buffer.view(), expected + std::string(5000, 't'));
  }
}

}  // namespace
