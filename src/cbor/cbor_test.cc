/*
 * Tests for the CBOR Writer and Reader, built from literal byte vectors made with H and Cat.
 * Writer tests check exact encodings and then read them back. Reader tests feed hand-made inputs:
 * long heads, indefinite lengths, nulls, wrong types, malformed items, and inputs at and just past
 * the depth and element limits. They check both success and, where it matters, the exact error
 * text. Each Reader is given a named Bytes rather than a temporary, since it keeps only a view of
 * its input.
 */
#include "cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/test_bytes.h"

namespace pb::cbor {
namespace {

using test_bytes::Cat;
using test_bytes::H;

// Each value sits on a boundary where the head grows: 23 fits in the initial byte, and 24 through
// 255 take one extra byte. After that come two, four and eight extra bytes, so 256 and 65536 are
// the first values of their size and 0xFFFFFFFF is the last four-byte one.
TEST(CborWriter, UsesShortestHeads) {
  struct Case {
    std::uint64_t v;
    Bytes want;
  };
  const Case cases[] = {
      {0, H({0x00})},
      {23, H({0x17})},
      {24, H({0x18, 0x18})},
      {255, H({0x18, 0xFF})},
      {256, H({0x19, 0x01, 0x00})},
      {65535, H({0x19, 0xFF, 0xFF})},
      {65536, H({0x1A, 0x00, 0x01, 0x00, 0x00})},
      {8388608, H({0x1A, 0x00, 0x80, 0x00, 0x00})},
      {0xFFFFFFFFull, H({0x1A, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ull, H({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})},
      {UINT64_MAX, H({0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Uint(c.v);
    EXPECT_EQ(w.bytes(), c.want) << c.v;
    // Reading each encoding back and then calling Finish checks that the reader consumes exactly
    // the head the writer produced.
    Reader r(w.bytes());
    auto got = r.Uint();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.v);
    EXPECT_TRUE(r.Finish());
  }
}

// A negative n is written with major type 1 as -1-n. So -1 becomes argument 0 (0x20), -25 becomes
// 24 and needs a byte (0x38 0x18), and -1000 becomes 999, which is 0x03E7. INT64_MIN maps to
// argument INT64_MAX, while INT64_MAX itself is written as an unsigned integer.
TEST(CborWriter, SignedIntegersAndOtherItems) {
  struct Case {
    std::int64_t v;
    Bytes want;
  };
  const Case cases[] = {
      {-1, H({0x20})},
      {-24, H({0x37})},
      {-25, H({0x38, 0x18})},
      {-1000, H({0x39, 0x03, 0xE7})},
      {INT64_MIN, H({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {INT64_MAX, H({0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Int(c.v);
    EXPECT_EQ(w.bytes(), c.want) << c.v;
    Reader r(w.bytes());
    auto got = r.Int();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.v);
  }

  // The writer tracks no structure. MapHeader(2) is satisfied by the two pairs, and the array of
  // three ends with Null. The empty byte string then lands after the map as a second top-level
  // item, 0x40.
  Writer w;
  w.MapHeader(2);
  w.Uint(1);
  w.Text("a");
  w.Uint(2);
  w.ArrayHeader(3);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.ByteString(H({}));
  EXPECT_EQ(w.bytes(), H({0xA2, 0x01, 0x61, 'a', 0x02, 0x83, 0xF5, 0xF4, 0xF6, 0x40}));
}

// The same value 5 written with every head length must decode, since the reader accepts
// non-shortest heads even though the writer never produces them.
TEST(CborReader, AcceptsLongHeads) {
  const Bytes inputs[] = {
      H({0x05}),
      H({0x18, 0x05}),
      H({0x19, 0x00, 0x05}),
      H({0x1A, 0x00, 0x00, 0x00, 0x05}),
      H({0x1B, 0, 0, 0, 0, 0, 0, 0, 0x05}),
  };
  for (const auto& in : inputs) {
    Reader r(in);
    // The bound is inclusive: a value equal to max passes.
    auto v = r.Uint(5);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, 5u);
  }
  // A text string with a 2-byte length head.
  const Bytes r_in = H({0x79, 0x00, 0x02, 'h', 'i'});
  Reader r(r_in);
  EXPECT_EQ(*r.Text(), "hi");
}

// A value over the bound fails, and the message reports both the value and the bound.
TEST(CborReader, RefusesIntegersThatDontFit) {
  const Bytes r1_in = H({0x19, 0x01, 0x2C});
  Reader r1(r1_in);  // 300
  auto u = r1.Uint(255);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "cbor: integer 300 exceeds maximum 255");

  // 0x1B 0x80 followed by zeros is 2^63, one past INT64_MAX. The major type 1 form at r3 means
  // -1-2^63, one below INT64_MIN. Int must refuse both rather than wrap.
  const Bytes r2_in = H({0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0});
  Reader r2(r2_in);
  EXPECT_FALSE(r2.Int());
  const Bytes r3_in = H({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0});
  Reader r3(r3_in);
  EXPECT_FALSE(r3.Int());
  // Uint32 goes through Uint with UINT32_MAX as the bound, so 2^32 fails there.
  const Bytes r4_in = H({0x1B, 0, 0, 0, 1, 0, 0, 0, 0});
  Reader r4(r4_in);
  EXPECT_FALSE(r4.Uint32());
  const Bytes r5_in = H({0x20});
  Reader r5(r5_in);  // -1 where an unsigned integer belongs
  EXPECT_FALSE(r5.Uint());
}

// A null stands for an absent field. Each scalar reader turns it into its zero value and consumes
// it, as the AtEnd checks show.
TEST(CborReader, NullGivesZeroValues) {
  const Bytes null = H({0xF6});
  {
    Reader r(null);
    EXPECT_EQ(*r.Uint(), 0u);
    EXPECT_TRUE(r.AtEnd());
  }
  {
    Reader r(null);
    EXPECT_EQ(*r.Int(), 0);
  }
  {
    Reader r(null);
    EXPECT_EQ(*r.Bool(), false);
  }
  {
    Reader r(null);
    EXPECT_EQ(*r.Text(), "");
  }
  {
    Reader r(null);
    EXPECT_TRUE(r.ByteString()->empty());
  }
  {
    Reader r(null);
    int pairs = 0;
    EXPECT_TRUE(r.Map([&](std::uint64_t) -> Status {
      ++pairs;
      return {};
    }));
    EXPECT_EQ(pairs, 0);
    EXPECT_TRUE(r.AtEnd());
  }
  {
    // Array is the one reader that reports absence: true for a null, false for an empty array
    // 0x80, with no element calls in either case.
    Reader r(null);
    auto absent = r.Array([](std::size_t) -> Status { return {}; });
    ASSERT_TRUE(absent);
    EXPECT_TRUE(*absent);
  }
  {
    const Bytes r_in = H({0x80});
    Reader r(r_in);
    auto absent = r.Array([](std::size_t) -> Status { return {}; });
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
  }
}

// Each input is well-formed but of the wrong kind, so the typed reader must fail instead of
// converting. A tag before an integer is refused even though Skip accepts the same tagged item,
// and undefined (0xF7) is not treated like null.
TEST(CborReader, RefusesWrongTypes) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<bool(Reader&)> read;  // true when the read succeeded
  };
  const Case cases[] = {
      {"text as uint", H({0x61, 'a'}), [](Reader& r) { return r.Uint().has_value(); }},
      {"tag as uint", H({0xC1, 0x01}), [](Reader& r) { return r.Uint().has_value(); }},
      {"float as uint", H({0xF9, 0x3C, 0x00}), [](Reader& r) { return r.Uint().has_value(); }},
      {"uint as bool", H({0x01}), [](Reader& r) { return r.Bool().has_value(); }},
      {"undefined as bool", H({0xF7}), [](Reader& r) { return r.Bool().has_value(); }},
      {"bytes as text", H({0x41, 'a'}), [](Reader& r) { return r.Text().has_value(); }},
      {"text as bytes", H({0x61, 'a'}), [](Reader& r) { return r.ByteString().has_value(); }},
      {"array as map", H({0x80}),
       [](Reader& r) { return r.Map([](std::uint64_t) -> Status { return {}; }).has_value(); }},
      {"map as array", H({0xA0}),
       [](Reader& r) { return r.Array([](std::size_t) -> Status { return {}; }).has_value(); }},
      {"break as uint", H({0xFF}), [](Reader& r) { return r.Uint().has_value(); }},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    EXPECT_FALSE(c.read(r)) << c.name;
  }
}

TEST(CborReader, IndefiniteStrings) {
  {
    // Three chunks, "ab", "" and "c", sit between 0x7F and the break and are joined; an empty
    // chunk is allowed.
    const Bytes r_in = H({0x7F, 0x62, 'a', 'b', 0x60, 0x61, 'c', 0xFF});
    Reader r(r_in);
    EXPECT_EQ(*r.Text(), "abc");
    EXPECT_TRUE(r.Finish());
  }
  {
    const Bytes r_in = H({0x5F, 0x41, 0x01, 0x42, 0x02, 0x03, 0xFF});
    Reader r(r_in);
    EXPECT_EQ(*r.ByteString(), H({1, 2, 3}));
  }
  // Chunks of an indefinite string must be definite strings of the same major type, and the break
  // must be present.
  const Bytes bad[] = {
      H({0x7F, 0x41, 'a', 0xFF}),        // byte chunk in a text string
      H({0x7F, 0x7F, 0x61, 'a', 0xFF}),  // nested indefinite chunk
      H({0x5F, 0x41, 0x01}),             // no break
      H({0x7F, 0x01, 0xFF}),             // integer chunk
  };
  for (const auto& in : bad) {
    Reader r(in);
    // The && lets either the read or Finish be the step that fails. The same input must also be
    // refused by Skip, so Text and Skip agree on what is well-formed.
    EXPECT_FALSE(r.Text().has_value() && r.Finish().has_value());
    Reader s(in);
    EXPECT_FALSE(s.Skip().has_value() && s.Finish().has_value());
  }
}

// Each case covers one UTF-8 rule. The longest valid sequences up to U+10FFFF pass. Overlong
// forms, surrogates, code points above U+10FFFF, stray continuation bytes, truncated sequences and
// 0xFF fail.
TEST(CborReader, ValidatesUTF8) {
  struct Case {
    Bytes text;
    bool ok;
  };
  const Case cases[] = {
      {H({'o', 'k'}), true},
      {H({0xC3, 0xA9}), true},               // é
      {H({0xE2, 0x82, 0xAC}), true},         // €
      {H({0xF0, 0x9D, 0x84, 0x9E}), true},   // U+1D11E
      {H({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {H({0xC0, 0x80}), false},              // overlong NUL
      {H({0xE0, 0x80, 0x80}), false},        // overlong
      {H({0xED, 0xA0, 0x80}), false},        // surrogate
      {H({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {H({0x80}), false},                    // lone continuation
      {H({0xE2, 0x82}), false},              // cut short
      {H({0xFF}), false},
  };
  for (const auto& c : cases) {
    Writer w;
    // The writer is handed the bytes as they are, so whether they pass is decided only by the
    // reader's Text.
    w.Text(std::string(c.text.begin(), c.text.end()));
    Reader r(w.bytes());
    EXPECT_EQ(r.Text().has_value(), c.ok) << testing::PrintToString(c.text);
  }
}

// Skip must walk any well-formed item, including floats, tags, simple values and indefinite
// containers that the typed readers refuse. It must still reject reserved additional-info values
// 28 to 30, indefinite heads on integers and tags, and a break outside an indefinite container. It
// also rejects a two-byte simple value below 32, truncation at any point, and an indefinite map
// with a key but no value.
TEST(CborReader, SkipsWellFormedItemsAndRefusesIllFormed) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
  };
  const Case cases[] = {
      {"half float", H({0xF9, 0x3C, 0x00}), true},
      {"double", H({0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), true},
      {"tagged uint", H({0xC1, 0x1A, 0, 0, 0, 1}), true},
      {"simple 32", H({0xF8, 0x20}), true},
      {"undefined", H({0xF7}), true},
      {"indefinite map", H({0xBF, 0x01, 0x02, 0x61, 'k', 0x80, 0xFF}), true},
      {"indefinite array", H({0x9F, 0x01, 0x9F, 0xFF, 0xFF}), true},
      {"map with text key", H({0xA1, 0x61, 'k', 0x01}), true},
      {"reserved info 28", H({0x1C}), false},
      {"reserved info 30", H({0x5E}), false},
      {"indefinite uint", H({0x1F}), false},
      {"indefinite tag", H({0xDF, 0x01}), false},
      {"break alone", H({0xFF}), false},
      {"break in a definite array", H({0x81, 0xFF}), false},
      {"two-byte simple below 32", H({0xF8, 0x10}), false},
      {"truncated head", H({0x19, 0x01}), false},
      {"truncated string", H({0x63, 'a', 'b'}), false},
      {"truncated array", H({0x82, 0x01}), false},
      {"unterminated indefinite array", H({0x9F, 0x01}), false},
      {"huge byte string length", H({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"empty", H({}), false},
      {"map missing a value", H({0xBF, 0x01, 0xFF}), false},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    // Pairing Skip with Finish also catches inputs where Skip stops early and leaves bytes behind.
    EXPECT_EQ(r.Skip().has_value() && r.Finish().has_value(), c.ok) << c.name;
  }
}

TEST(CborReader, HugeDefiniteLengthsFailBeforeAllocating) {
  // Lengths far beyond the input must be refused by comparison, not by a
  // failed allocation.
  const Bytes in[] = {
      H({0x5B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      H({0x7B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      H({0x5A, 0x00, 0x01, 0x00, 0x00, 0x01}),
  };
  // The third input asks for 65536 bytes (0x5A with argument 0x00010000) while only one follows,
  // so even a modest length is checked against the remaining input.
  for (const auto& b : in) {
    Reader r(b);
    auto got = r.ByteString();
    // The 0x7B input has a text string head, so its check goes through Text; the byte string heads
    // are checked through ByteString.
    if (b[0] == 0x7B) {
      Reader t(b);
      auto txt = t.Text();
      ASSERT_FALSE(txt);
      EXPECT_EQ(txt.error().message(), "cbor: truncated item");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "cbor: truncated item");
    }
  }
}

// Nested builds depth copies of one opening byte followed by a single 0x00. With 0x81, a
// one-element array, depth 2 gives [[0]].
Bytes Nested(int depth, std::uint8_t open) {
  Bytes b(static_cast<std::size_t>(depth), open);
  b.push_back(0x00);
  return b;
}

// kMaxDepth nested one-element arrays pass, and kMaxDepth + 1 fail with the limit named in the
// message.
TEST(CborReader, NestingLimit) {
  {
    const Bytes in = Nested(kMaxDepth, 0x81);
    Reader r(in);
    EXPECT_TRUE(r.Skip());
  }
  {
    const Bytes in = Nested(kMaxDepth + 1, 0x81);
    Reader r(in);
    auto st = r.Skip();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cbor: nesting deeper than 32 levels");
  }
  {
    // Tags count as levels, so a long chain can't recurse without bound.
    const Bytes in = Nested(100000, 0xC1);
    Reader r(in);
    EXPECT_FALSE(r.Skip());
  }
  {
    // The limit holds across Array/Map calls: 31 arrays, a map, then [0] at level 33.
    const Bytes in = Cat(Bytes(kMaxDepth - 1, 0x81), H({0xA1, 0x01, 0x81, 0x00}));
    Reader r(in);
    // walk opens one array per level, from 0 to kMaxDepth - 2, through Array callbacks, then reads
    // the map through Map. The failure shows that the depth counter belongs to the Reader and is
    // not reset inside each callback.
    std::function<Status(int)> walk = [&](int level) -> Status {
      if (level < kMaxDepth - 1) {
        auto got = r.Array([&](std::size_t) { return walk(level + 1); });
        return got ? Status{} : Fail(std::move(got.error()));
      }
      return r.Map([&](std::uint64_t) -> Status {
        auto got = r.Array([&](std::size_t) { return r.Skip(); });
        return got ? Status{} : Fail(std::move(got.error()));
      });
    };
    auto st = walk(0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cbor: nesting deeper than 32 levels");
  }
}

TEST(CborReader, ElementLimitsCheckedAtTheHead) {
  // A definite count above the limit fails without reading a single element.
  {
    // 0x9A carries a four-byte count, here 0x00020001 = 131073, one over kMaxItems. So Array fails
    // from the count alone and the callback never runs.
    const Bytes r_in = H({0x9A, 0x00, 0x02, 0x00, 0x01});
    Reader r(r_in);
    auto got = r.Array([&](std::size_t) -> Status {
      ADD_FAILURE() << "element read";
      return {};
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cbor: more than 131072 elements in an array");
  }
  {
    const Bytes r_in = H({0xBA, 0x00, 0x02, 0x00, 0x01});
    Reader r(r_in);
    auto st = r.Map([](std::uint64_t) -> Status { return {}; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cbor: more than 131072 pairs in a map");
  }
  // Exactly the limit passes, one more fails, for definite and indefinite arrays.
  Bytes at_limit = Cat(H({0x9A, 0x00, 0x02, 0x00, 0x00}), Bytes(kMaxItems, 0x00));
  {
    // The header declares exactly 131072, and that many 0x00 elements follow, so every one is read
    // through the callback.
    Reader r(at_limit);
    std::size_t n = 0;
    auto got = r.Array([&](std::size_t) -> Status {
      ++n;
      return r.Skip();
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(n, kMaxItems);
  }
  // An indefinite array has no count to check up front, so the limit is enforced while its
  // elements are read. kMaxItems zeros followed by a break still pass.
  Bytes indef = Cat(H({0x9F}), Bytes(kMaxItems, 0x00));
  indef.push_back(0xFF);
  {
    Reader r(indef);
    EXPECT_TRUE(r.Skip());
  }
  // Overwriting the break with another zero and appending a new break gives kMaxItems + 1
  // elements, which both Skip and Array must refuse.
  indef.back() = 0x00;
  indef.push_back(0xFF);
  {
    Reader r(indef);
    EXPECT_FALSE(r.Skip());
  }
  {
    Reader r(indef);
    EXPECT_FALSE(r.Array([&](std::size_t) { return r.Skip(); }));
  }
}

TEST(CborReader, MapGivesUnsignedKeysAndSkipsOthers) {
  // {2: "b", "x": [1], 1: 7, -1: 0} in an indefinite map
  Bytes in = H({0xBF, 0x02, 0x61, 'b', 0x61, 'x', 0x81, 0x01, 0x01, 0x07, 0x20, 0x00, 0xFF});
  Reader r(in);
  std::vector<std::uint64_t> keys;
  std::string b;
  std::uint64_t one = 0;
  // The callback sees only keys 2 and 1, in input order. The text key "x" and the negative key -1
  // are skipped together with their values without reaching the callback.
  auto st = r.Map([&](std::uint64_t k) -> Status {
    keys.push_back(k);
    if (k == 1) {
      auto v = r.Uint();
      if (!v) return Fail(std::move(v.error()));
      one = *v;
      return {};
    }
    if (k == 2) {
      auto v = r.Text();
      if (!v) return Fail(std::move(v.error()));
      b = *v;
      return {};
    }
    return r.Skip();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(b, "b");
  EXPECT_EQ(one, 7u);
}

TEST(CborReader, RawItemAndDecodeOne) {
  // The input is {1: 5, 2: {1: 8}}. For key 2, RawItem hands back the nested map's three encoded
  // bytes undecoded, and they are copied into body for comparison.
  Bytes in = H({0xA2, 0x01, 0x05, 0x02, 0xA1, 0x01, 0x08});
  Reader r(in);
  Bytes body;
  ASSERT_TRUE(r.Map([&](std::uint64_t k) -> Status {
    if (k != 2) return r.Skip();
    auto raw = r.RawItem();
    if (!raw) return Fail(std::move(raw.error()));
    body.assign(raw->begin(), raw->end());
    return {};
  }));
  EXPECT_EQ(body, H({0xA1, 0x01, 0x08}));

  // DecodeOne wraps the same Skip. It succeeds on the whole input, reports empty input with its
  // own message, and counts leftover bytes, here the single 0x00 appended after the map.
  auto skip = [](Reader& rd) { return rd.Skip(); };
  EXPECT_TRUE(DecodeOne(in, skip));
  auto empty = DecodeOne({}, skip);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cbor: empty input");
  auto extra = DecodeOne(Cat(in, H({0x00})), skip);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "cbor: 1 trailing bytes after the item");
}

}  // namespace
}  // namespace pb::cbor
