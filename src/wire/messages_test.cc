/*
 * Tests for the wire record codecs in pb::wire. They check exact bytes from Encode, round trips
 * for every record, lenient decoding (any key order, long heads, indefinite lengths, unknown keys,
 * null) and refused bodies. They also check the array item limit. Expected bytes are built with
 * the cbor::test_bytes helpers H and Cat, plus TextItem, Enc and RefsBody, which build bodies
 * through cbor::Writer or by hand.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "cbor/test_bytes.h"

namespace pb::wire {
namespace {

using cbor::test_bytes::Cat;
using cbor::test_bytes::H;

// Builds a lone CBOR text item through the Writer, so a long string's head is not hand-written.
// For example, the 19-byte reason below gets head 0x73, which is 0x60 plus 19.
Bytes TextItem(const std::string& s) {
  cbor::Writer w;
  w.Text(s);
  return w.Take();
}

// Overload resolution on R picks the record's own Encode. Take hands back everything written so
// far.
template <class R>
Bytes Enc(const R& r) {
  cbor::Writer w;
  Encode(w, r);
  return w.Take();
}

// Which empty values are left out depends on the record. Hello drops its empty LinkToken, Password
// and RecipientTicket, so the upload case is A2. OfferAccepted and ErrorMsg still write an empty
// text as 0x60. Receipt writes an empty ManifestHash as 0x40 and a false OK as F4, but drops an
// empty Link.
TEST(Messages, ByteExactExamples) {
  Hello upload;
  upload.APIKey = "key";
  Hello download;
  download.LinkToken = "tok";
  Offer offer;
  offer.Manifest = H({1, 2, 3});
  // Files set to nullopt is written as null (F6) under key 3, and Partial true adds key 4, giving
  // four pairs (A4). The final report leaves out a false Partial, so it has three pairs (A3).
  VerifyReport partial{.TransferID = "id", .OK = true, .Files = std::nullopt, .Partial = true};
  VerifyReport final_report{.TransferID = "id", .OK = true, .Files = {{{0, true, ""}}}};
  ChunkNak nak{.Refs = {{{1, 3}}}, .Reason = "chunk hash mismatch"};
  // 8388608 is 0x800000, which is too large for a 2-byte head, so it takes the 4-byte head 0x1A 00
  // 80 00 00.
  ChunkHeader header{.File = 0, .Chunk = 3, .Length = 8388608};
  OfferAccepted none{.TransferID = "", .HaveBitmaps = std::nullopt};
  OfferAccepted empty{.TransferID = "t", .HaveBitmaps = std::vector<Bytes>{}};
  HaveBitmaps have{.Bitmaps = std::vector<Bytes>{{}, {0x05}}};
  Receipt receipt{.TransferID = "t",
                  .ManifestHash = {},
                  .OK = false,
                  .Files = {{{2, false, "bad"}}},
                  .VerifiedAt = -1,
                  .Link = ""};

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"upload Hello", Enc(upload), H({0xA2, 0x01, 0x01, 0x02, 0x63, 'k', 'e', 'y'})},
      {"download Hello", Enc(download), H({0xA2, 0x01, 0x01, 0x03, 0x63, 't', 'o', 'k'})},
      {"Offer with only a manifest", Enc(offer), H({0xA1, 0x01, 0x43, 1, 2, 3})},
      {"partial VerifyReport", Enc(partial),
       H({0xA4, 0x01, 0x62, 'i', 'd', 0x02, 0xF5, 0x03, 0xF6, 0x04, 0xF5})},
      {"final VerifyReport", Enc(final_report),
       H({0xA3, 0x01, 0x62, 'i', 'd', 0x02, 0xF5, 0x03, 0x81, 0xA2, 0x01, 0x00, 0x02, 0xF5})},
      {"ChunkNak with reason", Enc(nak),
       Cat(H({0xA2, 0x01, 0x81, 0xA2, 0x01, 0x01, 0x02, 0x03, 0x02}),
           TextItem("chunk hash mismatch"))},
      {"ChunkHeader", Enc(header),
       H({0xA3, 0x01, 0x00, 0x02, 0x03, 0x03, 0x1A, 0x00, 0x80, 0x00, 0x00})},
      {"OfferAccepted absent bitmaps", Enc(none), H({0xA2, 0x01, 0x60, 0x02, 0xF6})},
      {"OfferAccepted empty bitmaps", Enc(empty), H({0xA2, 0x01, 0x61, 't', 0x02, 0x80})},
      {"HaveBitmaps with an empty bitmap", Enc(have), H({0xA1, 0x01, 0x82, 0x40, 0x41, 0x05})},
      {"Receipt without link", Enc(receipt),
       H({0xA5, 0x01, 0x61, 't',  0x02, 0x40, 0x03, 0xF4, 0x04, 0x81, 0xA3,
          0x01, 0x02, 0x02, 0xF4, 0x03, 0x63, 'b',  'a',  'd',  0x05, 0x20})},
      {"ChunkAck absent refs", Enc(ChunkAck{}), H({0xA1, 0x01, 0xF6})},
      {"Error", Enc(ErrorMsg{"c", ""}), H({0xA2, 0x01, 0x61, 'c', 0x02, 0x60})},
  };
  // The case name is printed so a failure shows which record's bytes differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decoding what Encode wrote and encoding it again gives the same bytes, so
// every field written is also read back under its key.
template <class R>
void ExpectRoundTrip(const R& rec) {
  const Bytes first = Enc(rec);
  R back;
  auto st = Decode(first, back);
  ASSERT_TRUE(st) << st.error().message();
  // Comparing re-encoded bytes instead of fields means fields that were left out decode as empty
  // and are left out again in the same way.
  EXPECT_EQ(Enc(back), first) << typeid(R).name();
}

TEST(Messages, EveryRecordRoundTrips) {
  ExpectRoundTrip(Hello{1, "k", "t", "p", "r"});
  ExpectRoundTrip(HelloOK{7});
  ExpectRoundTrip(Offer{H({9, 9}), "title", 48, "pw"});
  ExpectRoundTrip(OfferAccepted{"id", std::vector<Bytes>{H({1}), {}, H({0xFF, 0x01})}});
  ExpectRoundTrip(BeginData{32});
  // Both indices at 4294967295 check the full unsigned 32-bit range in each direction.
  ExpectRoundTrip(ChunkAck{std::vector<ChunkRef>{{0, 0}, {4294967295u, 4294967295u}}});
  ExpectRoundTrip(ChunkNak{std::vector<ChunkRef>{}, "why"});
  ExpectRoundTrip(Receipt{
      "id", H({1, 2}), true, {{{0, true, ""}, {1, false, "x"}}}, 1700000000, "https://example/x"});
  ExpectRoundTrip(VerifyReport{"id", false, std::vector<engine::FileResult>{}, false});
  ExpectRoundTrip(ErrorMsg{"auth", "no — such key"});
  ExpectRoundTrip(ChunkHeader{1, 2, 3});
  ExpectRoundTrip(TransferInfo{"id", "t", H({0xA0})});
  ExpectRoundTrip(HaveBitmaps{std::vector<Bytes>{{}}});
}

// Keys arrive in the order 3, 2, 1, and the values for keys 2 and 1 use longer heads than needed
// (0x19 00 02, 0x18 00). Decoding must still yield File 0, Chunk 3 and Length 8388608.
TEST(Messages, ReadsAnyKeyOrderLongHeadsAndIndefiniteLengths) {
  // {3: 8388608, 2: 3 (2-byte head), 1: 0 (1-byte head)}
  const Bytes reordered = H({0xA3, 0x03, 0x1A, 0x00, 0x80, 0x00, 0x00, 0x19, 0x00, 0x02, 0x19, 0x00,
                             0x03, 0x01, 0x18, 0x00});
  ChunkHeader h;
  ASSERT_TRUE(Decode(reordered, h));
  EXPECT_EQ(h.File, 0u);
  EXPECT_EQ(h.Chunk, 3u);
  EXPECT_EQ(h.Length, 8388608u);

  // An indefinite map holding an indefinite array of indefinite maps.
  const Bytes indefinite = H({0xBF, 0x01, 0x9F, 0xBF, 0x02, 0x07, 0x01, 0x05, 0xFF, 0xA2, 0x01,
                              0x06, 0x02, 0x08, 0xFF, 0xFF});
  ChunkAck ack;
  ASSERT_TRUE(Decode(indefinite, ack));
  ASSERT_TRUE(ack.Refs.has_value());
  EXPECT_EQ(*ack.Refs, (std::vector<ChunkRef>{{5, 7}, {6, 8}}));

  // Indefinite text in Error.
  const Bytes chunks = H({0xA2, 0x01, 0x7F, 0x61, 'a', 0x61, 'b', 0xFF, 0x02, 0x60});
  ErrorMsg e;
  ASSERT_TRUE(Decode(chunks, e));
  EXPECT_EQ(e.Code, "ab");
}

// Keys 9 and 10 are not Hello fields. Their values are skipped whole, including a nested map
// holding a half-precision float and a tag-1 item.
TEST(Messages, SkipsUnknownKeysAndTakesNullAsEmpty) {
  // Hello {9: {"x": [1.0]}, 2: "k", 1: null, 10: tag(1, 5)}
  const Bytes hello = H({0xA4, 0x09, 0xA1, 0x61, 'x', 0x81, 0xF9, 0x3C, 0x00, 0x02, 0x61, 'k', 0x01,
                         0xF6, 0x0A, 0xC1, 0x05});
  Hello h;
  auto st = Decode(hello, h);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(h.APIKey, "k");
  EXPECT_EQ(h.Version, 0u);  // null leaves it zero, not the sender's default

  // Receipt with every field null.
  const Bytes receipt =
      H({0xA6, 0x01, 0xF6, 0x02, 0xF6, 0x03, 0xF6, 0x04, 0xF6, 0x05, 0xF6, 0x06, 0xF6});
  Receipt r;
  // The preset "stale" shows that null clears a field that already had a value instead of leaving
  // it as it was.
  r.Link = "stale";
  ASSERT_TRUE(Decode(receipt, r));
  EXPECT_EQ(r.TransferID, "");
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Files.has_value());
  EXPECT_EQ(r.Link, "");

  // A missing list stays absent; an empty one is present and empty.
  OfferAccepted missing, empty;
  // Key 2 is absent here, so HaveBitmaps stays nullopt. The next body sends 0x80, an empty array,
  // which yields a present but empty list.
  ASSERT_TRUE(Decode(H({0xA1, 0x01, 0x60}), missing));
  EXPECT_FALSE(missing.HaveBitmaps.has_value());
  ASSERT_TRUE(Decode(H({0xA1, 0x02, 0x80}), empty));
  ASSERT_TRUE(empty.HaveBitmaps.has_value());
  EXPECT_TRUE(empty.HaveBitmaps->empty());

  // An index is carried as sent, up to the largest unsigned 32-bit value.
  ChunkHeader max;
  ASSERT_TRUE(Decode(H({0xA1, 0x01, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF}), max));
  EXPECT_EQ(max.File, 4294967295u);
}

// Each body is decoded as BeginData, whose only field, Streams, sits under key 1. The 8-byte head
// 0x1B carries 2^32, one past the u32 maximum, and 0x20 is the negative value -1.
TEST(Messages, RefusesBadBodies) {
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"empty body", H({})},
      {"byte after the item", H({0xA1, 0x01, 0x05, 0x00})},
      {"not a map", H({0x81, 0x05})},
      {"u32 too large", H({0xA1, 0x01, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"negative for unsigned", H({0xA1, 0x01, 0x20})},
      {"text for unsigned", H({0xA1, 0x01, 0x61, '1'})},
      {"float for unsigned", H({0xA1, 0x01, 0xF9, 0x3C, 0x00})},
      {"tagged unsigned", H({0xA1, 0x01, 0xC1, 0x05})},
      {"truncated", H({0xA2, 0x01, 0x05})},
  };
  for (const auto& c : cases) {
    BeginData b;
    EXPECT_FALSE(Decode(c.body, b)) << c.name;
  }
  Hello h;
  EXPECT_FALSE(Decode(H({0xA1, 0x02, 0x62, 0xC3, 0x28}), h)) << "invalid UTF-8";
  ChunkAck a;
  EXPECT_FALSE(Decode(H({0xA1, 0x01, 0x81, 0x05}), a)) << "ref not a map";
  Receipt r;
  // The head 0x3B with payload 0x8000000000000000 encodes -1 - 2^63. That is one below the int64
  // minimum, so VerifiedAt cannot hold it.
  EXPECT_FALSE(Decode(H({0xA1, 0x05, 0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}), r)) << "int64 overflow";
}

// Builds a ChunkAck body {1: [n refs of {1:0, 2:0}]}. The definite form writes n as a 4-byte
// big-endian length after 0x9A, and the indefinite form ends with FF. Each ref is 5 bytes, so
// reserve sizes the buffer once.
Bytes RefsBody(std::size_t n, bool indefinite) {
  Bytes b = H({0xA1, 0x01});
  if (indefinite) {
    b.push_back(0x9F);
  } else {
    b.push_back(0x9A);
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  const Bytes ref = H({0xA2, 0x01, 0x00, 0x02, 0x00});
  b.reserve(b.size() + n * ref.size() + 1);
  for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), ref.begin(), ref.end());
  if (indefinite) b.push_back(0xFF);
  return b;
}

// Exactly kMaxItems elements decode and one more is refused, in both definite and indefinite form.
// The error text shows the limit as 131072.
TEST(Messages, ArrayLimitOnRefsAndBitmaps) {
  for (bool indefinite : {false, true}) {
    ChunkAck ok;
    auto st = Decode(RefsBody(cbor::kMaxItems, indefinite), ok);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ok.Refs->size(), cbor::kMaxItems);
    ChunkAck over;
    auto bad = Decode(RefsBody(cbor::kMaxItems + 1, indefinite), over);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "cbor: more than 131072 elements in an array");
    ChunkNak nak;
    EXPECT_FALSE(Decode(RefsBody(cbor::kMaxItems + 1, indefinite), nak));
  }
  // 131,073 empty bitmaps: 9A 00 02 00 01 then 40 each.
  Bytes bitmaps =
      Cat(H({0xA1, 0x01, 0x9A, 0x00, 0x02, 0x00, 0x01}), Bytes(cbor::kMaxItems + 1, 0x40));
  HaveBitmaps hb;
  EXPECT_FALSE(Decode(bitmaps, hb));
  // Byte 1 is the map key, so changing it from 1 to 2 puts the same oversized list under
  // OfferAccepted's HaveBitmaps key.
  bitmaps[1] = 0x02;  // the same list under OfferAccepted's key
  OfferAccepted oa;
  EXPECT_FALSE(Decode(bitmaps, oa));
}

}  // namespace
}  // namespace pb::wire
