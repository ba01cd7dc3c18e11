/*
 * Tests the manifest encoding against fixed bytes of a one-file example and checks the identity
 * hash and the fields it covers. It also covers round trips, including null versus empty digest
 * lists, acceptance of non-canonical CBOR, the order and wrapping of decode errors, the nesting
 * and file-count limits, and chunk arithmetic at the ends of the size range.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>

#include "engine/test_util.h"

namespace pb::engine {
namespace {

using testing::Blake3;
using testing::Hex;
using Bytes = std::vector<std::uint8_t>;

// A fixed transfer id, so the encoded bytes are the same on every run.
constexpr char kID[] = "01HGW2N7EHJ2M8QF0C0Z5R6T7V";

// Joins byte pieces in order, to build expected CBOR from header bytes and payloads.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The one-file manifest of the worked example: docs/a.txt, 10 bytes, mode 0644.
Manifest Example() {
  // Both Mode and Mtime are nonzero, so Encode writes all six file keys.
  Manifest m;
  m.TransferID = kID;
  m.CreatedAt = 0x6553F164;
  FileEntry f;
  f.Path = "docs/a.txt";
  f.Size = 10;
  f.Mode = 0644;
  f.Mtime = 0x6553F100;
  f.ChunkHashes = std::vector<Digest>{Digest(32, 0x11)};
  f.FileHash = Digest(32, 0x22);
  m.Files.push_back(f);
  return m;
}

TEST(Manifest, EncodesTheWorkedExampleByteForByte) {
  Bytes want = Concat({Hex("A4"), Hex("01 78 1A"), Str(kID), Hex("02 1A 65 53 F1 64"),
                       Hex("03 1A 00 80 00 00"), Hex("04 81"), Hex("A6"),
                       Hex("01 6A 64 6F 63 73 2F 61 2E 74 78 74"), Hex("02 0A"), Hex("03 19 01 A4"),
                       Hex("04 1A 65 53 F1 00"), Hex("05 81 58 20"), Digest(32, 0x11),
                       Hex("06 58 20"), Digest(32, 0x22)});
  // Any change in key order, integer head size or field omission shows up here as a byte
  // difference.
  auto got = Example().Encode();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(Manifest, LeavesOutZeroModeAndMtimeAndWritesAbsentDigestsAsNull) {
  Manifest m = Example();
  // This entry has no chunk digests and, as the decode checks below expect, a zero Mode and Mtime.
  m.Files[0] = testing::MakeEntry("e", 0, std::nullopt, Blake3({}));
  auto got = m.Encode();
  ASSERT_TRUE(got.has_value());
  Bytes entry = Concat({Hex("A4 01 61 65 02 00 05 F6 06 58 20"), Blake3({})});
  ASSERT_GE(got->size(), entry.size());
  // Only the tail is compared, since Encode writes the file entry last.
  EXPECT_EQ(Bytes(got->end() - static_cast<std::ptrdiff_t>(entry.size()), got->end()), entry);

  // Decoding restores zero for the left-out Mode and Mtime and nullopt for the null digest list.
  auto back = DecodeManifest(*got);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Files[0].Mode, 0u);
  EXPECT_EQ(back->Files[0].Mtime, 0);
  EXPECT_FALSE(back->Files[0].ChunkHashes.has_value());
}

TEST(Manifest, HashDigestsTheIdentityOfTheWorkedExample) {
  Bytes identity =
      Concat({Hex("A2 01 1A 00 80 00 00 02 81 A4 01 6A"), Str("docs/a.txt"),
              Hex("02 0A 03 81 58 20"), Digest(32, 0x11), Hex("04 58 20"), Digest(32, 0x22)});
  auto h = Example().Hash();
  ASSERT_TRUE(h.has_value());
  // The identity bytes are built by hand and digested with the test helper, so both the encoding
  // and the digest step are checked.
  EXPECT_EQ(*h, Blake3(identity));
}

TEST(Manifest, HashIgnoresIdentifierTimesAndModesButNotFileOrder) {
  Manifest a = Example();
  FileEntry second = a.Files[0];
  second.Path = "docs/b.txt";
  a.Files.push_back(second);
  Manifest b = a;
  b.TransferID = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  b.CreatedAt = -5;
  b.Files[0].Mode = 0;
  b.Files[1].Mtime = 123;
  // Changing the id, the creation time, one mode and one mtime leaves the hash unchanged, while
  // swapping the two files changes it.
  EXPECT_EQ(*a.Hash(), *b.Hash());
  std::swap(b.Files[0], b.Files[1]);
  EXPECT_NE(*a.Hash(), *b.Hash());
}

TEST(Manifest, DecodeThenEncodeGivesTheSameBytes) {
  Manifest m = Example();
  m.CreatedAt = -1;  // before 1970: a negative integer
  // An empty list and an absent list must stay distinct through decoding, or *back would differ
  // from m.
  m.Files.push_back(testing::MakeEntry("empty-list", 0, std::vector<Digest>{}, Blake3({})));
  m.Files.push_back(testing::MakeEntry("absent", 0, std::nullopt, Blake3({})));
  m.Files.push_back(testing::MakeEntry("big", kChunkSize + 1,
                                       std::vector<Digest>{Digest(32, 1), Digest(32, 2)},
                                       Digest(32, 3), 0, -86400));
  auto bytes = m.Encode();
  ASSERT_TRUE(bytes.has_value());
  // Two encodings of the same manifest give the same bytes.
  EXPECT_EQ(*bytes, *m.Encode());
  auto back = DecodeManifest(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*back->Encode(), *bytes);
}

TEST(Manifest, DecodesNonCanonicalFormsToTheSameManifest) {
  Bytes digest11 = Digest(32, 0x11), digest22 = Digest(32, 0x22);
  // Keys reversed, an unknown key 9 holding a nested map, indefinite-length
  // containers, a text string in chunks and over-long integer heads.
  Bytes bytes = Concat({Hex("BF"),
                        Hex("04 9F"),
                        Hex("A7"),
                        Hex("06 58 20"),
                        digest22,
                        Hex("05 9F 58 20"),
                        digest11,
                        Hex("FF"),
                        Hex("04 1B 00 00 00 00 65 53 F1 00"),
                        Hex("03 19 01 A4"),
                        Hex("02 1B 00 00 00 00 00 00 00 0A"),
                        Hex("01 7F 64"),
                        Str("docs"),
                        Hex("66"),
                        Str("/a.txt"),
                        Hex("FF"),
                        Hex("09 A1 01 82 01 02"),
                        Hex("FF"),
                        Hex("03 1A 00 80 00 00"),
                        Hex("02 1A 65 53 F1 64"),
                        Hex("01 78 1A"),
                        Str(kID),
                        Hex("18 63 64"),
                        Str("skip"),
                        Hex("FF")});
  // The decoded value equals Example(), whose canonical bytes differ from these, so decoding is
  // not checked here as a byte-level inverse.
  auto got = DecodeManifest(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Example());
}

TEST(Manifest, RefusesUnsupportedChunkSizesBeforeValidation) {
  struct Case {
    const char* name;
    Bytes chunk_size;  // key 3 and its value, or nothing
    const char* want;
  } cases[] = {
      {"half", Hex("03 1A 00 40 00 00"), "unsupported chunk size 4194304"},
      {"zero", Hex("03 00"), "unsupported chunk size 0"},
      {"missing", {}, "unsupported chunk size 0"},
  };
  for (const Case& c : cases) {
    // No files and no transfer id: validation would fail too, but later.
    Bytes bytes = Concat({Hex(c.chunk_size.empty() ? "A1" : "A2"), c.chunk_size, Hex("04 80")});
    auto got = DecodeManifest(bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    // A missing key 3 gives the same message as an explicit zero, because DecodeManifest starts
    // ChunkSize at 0.
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(Manifest, RefusesMalformedInputWithTheDecoderPrefix) {
  Bytes id = Concat({Hex("01 78 1A"), Str(kID)});
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty input", {}},
      {"not a map", Hex("82 01 02")},
      {"negative chunk size", Hex("A1 03 20")},
      {"chunk size above 32 bits", Hex("A1 03 1B 00 00 00 01 00 00 00 00")},
      {"text id given as bytes", Hex("A1 01 42 41 42")},
      {"id not UTF-8", Hex("A1 01 62 C3 28")},
      {"files not an array", Hex("A1 04 A0")},
      {"path as integer", Hex("A1 04 81 A1 01 05")},
      {"size above int64", Hex("A1 04 81 A1 02 1B 80 00 00 00 00 00 00 00")},
      {"mode negative", Hex("A1 04 81 A1 03 20")},
      {"chunk hash as text", Hex("A1 04 81 A1 05 81 61 41")},
      {"truncated", Concat({Hex("A2"), id, Hex("04 81 A1 06 58 20 00")})},
      {"trailing byte", Concat({Hex("A1"), id, Hex("00")})},
      {"missing break", Hex("BF 01 60")},
  };
  for (const Case& c : cases) {
    auto got = DecodeManifest(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Every decoder failure is wrapped with this prefix and keeps the decoder's error as its
    // cause.
    EXPECT_TRUE(got.error().message().starts_with("decode manifest: "))
        << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().cause(), nullptr) << c.name;
  }
}

TEST(Manifest, EnforcesNestingAndCountLimits) {
  // 33 nested arrays under an unknown key: one level too deep with the map.
  Bytes deep = Concat({Hex("A1 09"), Bytes(32, 0x81), Hex("00")});
  // One level shallower decodes, and then fails only on the chunk size, since key 3 is absent.
  Bytes ok_depth = Concat({Hex("A1 09"), Bytes(31, 0x81), Hex("00")});
  auto got = DecodeManifest(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("decode manifest: ")) << got.error().message();
  got = DecodeManifest(ok_depth);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported chunk size 0");

  // One file too many, each an empty map: refused before any validation.
  Bytes files = Concat({Hex("A2 03 1A 00 80 00 00 04 9A 00 02 00 01"), Bytes(131073, 0xA0)});
  got = DecodeManifest(files);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("decode manifest: ")) << got.error().message();
  // The same in indefinite form.
  Bytes indefinite = Concat({Hex("A2 03 1A 00 80 00 00 04 9F"), Bytes(131073, 0xA0), Hex("FF")});
  // The limit holds for an indefinite-length array too, even though it gives no count in its head.
  got = DecodeManifest(indefinite);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("decode manifest: ")) << got.error().message();
  // Exactly the limit decodes and reaches validation.
  Bytes at_limit = Concat({Hex("A2 03 1A 00 80 00 00 04 9A 00 02 00 00"), Bytes(131072, 0xA0)});
  got = DecodeManifest(at_limit);
  ASSERT_FALSE(got.has_value());
  // At the limit, decoding succeeds and the manifest fails validation on its transfer id, which
  // key 1 never set.
  EXPECT_EQ(got.error().message(), "invalid transfer id \"\"");
}

TEST(Manifest, ValidationErrorsPassUnchanged) {
  Manifest m = Example();
  m.Files[0].Path = "a/../b";
  auto got = DecodeManifest(*m.Encode());
  ASSERT_FALSE(got.has_value());
  // Validation errors carry no decode prefix, unlike decoder errors.
  EXPECT_EQ(got.error().message(), "file 0: path traversal segment \"..\"");
}

TEST(Manifest, ChunkArithmetic) {
  struct Case {
    std::int64_t size;
    std::size_t chunks;
    std::int64_t last_len;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {kChunkSize, 1, kChunkSize},
      {kChunkSize + 1, 2, 1},
      {3 * kChunkSize, 3, kChunkSize},
      {std::int64_t{1} << 40, 131072, kChunkSize},
      {INT64_MAX, static_cast<std::size_t>(INT64_MAX / kChunkSize + 1), INT64_MAX % kChunkSize},
  };
  // The INT64_MAX case shows that NumChunks does not overflow at the top of the range and that the
  // last chunk is the remainder.
  for (const Case& c : cases) {
    EXPECT_EQ(NumChunks(c.size), c.chunks) << c.size;
    if (c.chunks > 0) {
      EXPECT_EQ(ChunkLen(c.size, c.chunks - 1), c.last_len) << c.size;
      EXPECT_EQ(ChunkLen(c.size, 0), std::min(c.size, kChunkSize)) << c.size;
    }
  }
  // Negative sizes have no chunks.
  EXPECT_EQ(NumChunks(-1), 0u);
}

TEST(Manifest, TotalBytesSumsSizes) {
  Manifest m;
  for (std::int64_t size : {std::int64_t{10}, kChunkSize * 3, std::int64_t{0}}) {
    m.Files.push_back(testing::MakeEntry("f", size, std::nullopt, {}));
  }
  // The zero-size file adds nothing.
  EXPECT_EQ(m.TotalBytes(), 10 + 3 * kChunkSize);
}

}  // namespace
}  // namespace pb::engine
