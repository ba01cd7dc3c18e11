/*
 * Checks the bitmap's byte count, its bit order, and how indices past the end behave for reads,
 * Missing and Set.
 */
#include "engine/bitmap.h"

#include <gtest/gtest.h>

namespace pb::engine {
namespace {

using Indices = std::vector<std::size_t>;

TEST(Bitmap, HasOneBytePerEightChunks) {
  struct Case {
    std::size_t chunks, bytes;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {131072, 16384}};
  for (const Case& c : cases) EXPECT_EQ(NewBitmap(c.chunks).bytes().size(), c.bytes) << c.chunks;
}

TEST(Bitmap, SetsBitsLeastSignificantFirst) {
  Bitmap b = NewBitmap(11);
  b.Set(9);
  // Index 9 is bit 1 of byte 1, so 0x02.
  EXPECT_EQ(b.bytes(), (std::vector<std::uint8_t>{0x00, 0x02}));
  b.Set(0);
  EXPECT_EQ(b.bytes(), (std::vector<std::uint8_t>{0x01, 0x02}));
  b.Set(3);
  // Bits 0 and 3 of byte 0 give 0x01 | 0x08 = 0x09.
  EXPECT_EQ(b.bytes(), (std::vector<std::uint8_t>{0x09, 0x02}));
  EXPECT_TRUE(b.Get(0) && b.Get(3) && b.Get(9));
  EXPECT_FALSE(b.Get(1) || b.Get(8) || b.Get(10));
  EXPECT_EQ(b.Missing(11), (Indices{1, 2, 4, 5, 6, 7, 8, 10}));
}

TEST(Bitmap, MissingCountsBytesPastTheEnd) {
  Bitmap empty = NewBitmap(0);
  EXPECT_FALSE(empty.Get(0));
  EXPECT_FALSE(empty.Get(1000));
  EXPECT_EQ(empty.Missing(3), (Indices{0, 1, 2}));

  Bitmap wire(std::vector<std::uint8_t>{0xFF});  // as received: 8 chunks present
  // One byte covers chunks 0 to 7. Chunks 8 and 9 lie past it, read as clear and so count as
  // missing.
  EXPECT_EQ(wire.Missing(10), (Indices{8, 9}));
  EXPECT_EQ(wire.Missing(0), Indices{});
}

TEST(Bitmap, SetPastTheEndChangesNothing) {
  Bitmap b = NewBitmap(8);
  // Both indices are past the single byte, so Set leaves it unchanged.
  b.Set(8);
  b.Set(1000);
  EXPECT_EQ(b.bytes(), std::vector<std::uint8_t>{0x00});
}

}  // namespace
}  // namespace pb::engine
