/*
 * Checks BuildSendList on manifests built from file sizes alone, comparing the exact refs and the
 * byte total.
 */
#include "client/send_list.h"

#include <gtest/gtest.h>

namespace pb::client {
namespace {

using engine::kChunkSize;
using wire::ChunkRef;

// Only the sizes matter here; every path is "f".
engine::Manifest Files(std::initializer_list<std::int64_t> sizes) {
  engine::Manifest m;
  for (auto s : sizes) {
    engine::FileEntry f;
    f.Path = "f";
    f.Size = s;
    m.Files.push_back(f);
  }
  return m;
}

TEST(BuildSendList, SkipsHeldChunksAndTreatsMissingBitsAsNotHeld) {
  struct Case {
    const char* name;
    engine::Manifest m;
    std::optional<std::vector<wire::Bytes>> have;
    std::vector<ChunkRef> want;
    std::int64_t bytes;
  };
  // The bitmaps are read low bit first. 0x05 sets bits 0 and 2 of three chunks, leaving {0,1} at
  // kChunkSize bytes. One byte 0xFF covers chunks 0 to 7 of nine, so chunk 8 is sent. A file of
  // kChunkSize+1 bytes has two chunks, the second of 1 byte, while an empty file has none.
  const Case cases[] = {
      {"nothing held (null list)",
       Files({kChunkSize + 1, 0, 3}),
       std::nullopt,
       {{0, 0}, {0, 1}, {2, 0}},
       kChunkSize + 1 + 3},
      {"empty list", Files({5}), std::vector<wire::Bytes>{}, {{0, 0}}, 5},
      {"all held", Files({2 * kChunkSize, 7}), std::vector<wire::Bytes>{{0x03}, {0x01}}, {}, 0},
      {"some held",
       Files({3 * kChunkSize}),
       std::vector<wire::Bytes>{{0x05}},
       {{0, 1}},
       kChunkSize},
      {"list shorter than files", Files({1, 2}), std::vector<wire::Bytes>{{0x01}}, {{1, 0}}, 2},
      {"bitmap shorter than file",
       Files({9 * kChunkSize}),
       std::vector<wire::Bytes>{{0xFF}},
       {{0, 8}},
       kChunkSize},
      {"bits past the last chunk ignored",
       Files({1}),
       std::vector<wire::Bytes>{{0xFE, 0xFF}},
       {{0, 0}},
       1},
      {"empty file contributes nothing", Files({0}), std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildSendList(c.m, c.have);
    EXPECT_EQ(got.refs, c.want);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

}  // namespace
}  // namespace pb::client
