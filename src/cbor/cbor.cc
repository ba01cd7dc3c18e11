/*
 * Encodes and decodes CBOR. Writer appends items to a byte buffer, choosing the shortest head for
 * each length or value. Reader walks a span with a position pos_: each typed read consumes one
 * item, takes a null in place of any type as its empty value, and reports type mismatches,
 * truncation and oversized counts as errors. Map and Array hand each key or index to a callback
 * that must consume the matching value, and nesting is counted through Enter so that deep or
 * tag-chained input fails instead of recursing without bound. DecodeOne runs a reading function
 * over a whole buffer and requires that nothing is left over.
 */
#include "cbor/cbor.h"

#include <cstring>

namespace pb::cbor {

namespace {

// Major types, the top three bits of an item's initial byte.
constexpr std::uint8_t kUint = 0;
constexpr std::uint8_t kNegInt = 1;
constexpr std::uint8_t kBytes = 2;
constexpr std::uint8_t kText = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kMap = 5;
constexpr std::uint8_t kTag = 6;
constexpr std::uint8_t kSimple = 7;

// Whole initial bytes of major 7: info 20, 21 and 22 give false, true and null; 0xFF is the break
// that ends an indefinite-length item.
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;
constexpr std::uint8_t kBreak = 0xFF;

// Names an item's type for error messages; for major 7 the additional information tells booleans,
// null, undefined and the float widths apart.
const char* MajorName(std::uint8_t major, std::uint8_t info) {
  switch (major) {
    case kUint:
      return "unsigned integer";
    case kNegInt:
      return "negative integer";
    case kBytes:
      return "byte string";
    case kText:
      return "text string";
    case kArray:
      return "array";
    case kMap:
      return "map";
    case kTag:
      return "tag";
    default:
      break;
  }
  switch (info) {
    case 20:
    case 21:
      return "boolean";
    case 22:
      return "null";
    case 23:
      return "undefined";
    case 25:
    case 26:
    case 27:
      return "float";
    default:
      return "simple value";
  }
}

// For example, a text head read by Int gives cbor: cannot read text string as integer.
std::unexpected<Error> TypeError(std::uint8_t major, std::uint8_t info, const char* want) {
  return Fail(std::string("cbor: cannot read ") + MajorName(major, info) + " as " + want);
}

std::unexpected<Error> Truncated() { return Fail("cbor: truncated item"); }

// ValidUTF8 accepts exactly the well-formed UTF-8 of RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Narrowed per lead byte: E0 and F0 raise the floor to exclude overlong forms, ED lowers the
    // ceiling to exclude surrogates, and F4 lowers it to stay at or below U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bare continuation bytes, C0, C1 and F5 upwards can never lead a sequence.
      return false;
    }
    // A sequence cut short by the end of the buffer is malformed.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// ---- Writer ----

void Writer::Head(std::uint8_t major, std::uint64_t v) {
  // Shortest form: below 24 the value sits in the initial byte; otherwise 1, 2, 4 or 8 big-endian
  // bytes follow with info 24 to 27. For example, Head(kUint, 500) writes 0x19 0x01 0xF4.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | v));
    return;
  }
  int n;
  std::uint8_t info;
  if (v <= 0xFF) {
    n = 1, info = 24;
  } else if (v <= 0xFFFF) {
    n = 2, info = 25;
  } else if (v <= 0xFFFFFFFF) {
    n = 4, info = 26;
  } else {
    n = 8, info = 27;
  }
  out_.push_back(static_cast<std::uint8_t>(m | info));
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::Uint(std::uint64_t v) { Head(kUint, v); }

// For example, -5 becomes ~(uint64)(-5) = 4 and is written as the single byte 0x24.
void Writer::Int(std::int64_t v) {
  if (v >= 0) {
    Head(kUint, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow for INT64_MIN.
    Head(kNegInt, ~static_cast<std::uint64_t>(v));
  }
}

void Writer::Bool(bool v) { out_.push_back(v ? kTrue : kFalse); }

void Writer::Null() { out_.push_back(kNull); }

// Writes the bytes of s as they are; nothing here checks UTF-8, while Reader::Text does.
void Writer::Text(std::string_view s) {
  Head(kText, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::ByteString(std::span<const std::uint8_t> b) {
  Head(kBytes, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::ArrayHeader(std::uint64_t n) { Head(kArray, n); }

void Writer::MapHeader(std::uint64_t n) { Head(kMap, n); }

// Appends already encoded bytes unchecked; they must form exactly the items that the enclosing
// header counted.
void Writer::Raw(std::span<const std::uint8_t> item) {
  out_.insert(out_.end(), item.begin(), item.end());
}

// ---- Reader ----

Reader::Reader(std::span<const std::uint8_t> in) : in_(in) {}

// Decodes the head at pos_ without moving: size is the head's byte count, value its argument, and
// indefinite marks info 31. The length check can't underflow because pos_ is below in_.size() by
// then.
Result<Reader::Head> Reader::PeekHead() const {
  if (pos_ >= in_.size()) return Truncated();
  const std::uint8_t b = in_[pos_];
  Head h{};
  h.major = static_cast<std::uint8_t>(b >> 5);
  h.info = static_cast<std::uint8_t>(b & 0x1F);
  h.size = 1;
  if (h.info < 24) {
    h.value = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 following bytes.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    if (in_.size() - pos_ - 1 < n) return Truncated();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + 1 + i];
    h.value = v;
    h.size = 1 + n;
    // A one-byte simple value below 32 has no well-formed two-byte form.
    if (h.major == kSimple && h.info == 24 && v < 32) {
      return Fail("cbor: ill-formed simple value " + std::to_string(v));
    }
  } else if (h.info == 31) {
    if (h.major == kUint || h.major == kNegInt || h.major == kTag) {
      return Fail("cbor: indefinite length not allowed for " +
                  std::string(MajorName(h.major, h.info)));
    }
    h.indefinite = true;  // for major 7 this is the break code
  } else {
    // Info 28 to 30 are reserved.
    return Fail("cbor: reserved additional information " + std::to_string(h.info));
  }
  return h;
}

// Advances only when the head decoded, so a failed read leaves pos_ where it was.
Result<Reader::Head> Reader::ReadHead() {
  auto h = PeekHead();
  if (h) pos_ += h->size;
  return h;
}

// Counts one nesting level; every container and tag passes through here, so kMaxDepth bounds the
// recursion of SkipItem.
Status Reader::Enter() {
  if (depth_ >= kMaxDepth) {
    return Fail("cbor: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  ++depth_;
  return {};
}

// A null in place of any typed item is consumed and read as that type's empty value: 0, false, an
// empty string or byte string, or a map with no pairs.
bool Reader::IsNull() {
  if (pos_ < in_.size() && in_[pos_] == kNull) {
    ++pos_;
    return true;
  }
  return false;
}

Result<std::uint64_t> Reader::Uint(std::uint64_t max) {
  if (IsNull()) return 0;
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major != kUint || h->indefinite) return TypeError(h->major, h->info, "unsigned integer");
  // max lets a caller bound a field tighter than 64 bits; the item is already consumed when this
  // fails.
  if (h->value > max) {
    return Fail("cbor: integer " + std::to_string(h->value) + " exceeds maximum " +
                std::to_string(max));
  }
  return h->value;
}

Result<std::int64_t> Reader::Int() {
  if (IsNull()) return 0;
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if ((h->major != kUint && h->major != kNegInt) || h->indefinite) {
    return TypeError(h->major, h->info, "integer");
  }
  // Both signs share the bound: an unsigned head above INT64_MAX overflows, and a negative head
  // value v gives -1 - v, so v = INT64_MAX yields INT64_MIN exactly.
  if (h->value > static_cast<std::uint64_t>(INT64_MAX)) {
    return Fail(std::string("cbor: integer ") + (h->major == kNegInt ? "-1-" : "") +
                std::to_string(h->value) + " overflows a signed 64-bit field");
  }
  const auto v = static_cast<std::int64_t>(h->value);
  return h->major == kUint ? v : -1 - v;
}

Result<bool> Reader::Bool() {
  if (IsNull()) return false;
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major == kSimple && h->info == 20) return false;
  if (h->major == kSimple && h->info == 21) return true;
  return TypeError(h->major, h->info, "boolean");
}

Result<std::string> Reader::ReadStringBody(const Head& h, std::uint8_t major) {
  std::string out;
  // take checks that len bytes remain, validates text as UTF-8 and appends; an indefinite string
  // calls it once per chunk, so each text chunk must be valid UTF-8 on its own.
  auto take = [&](std::uint64_t len) -> Status {
    // Checked before allocating: a length can't promise more than the input holds.
    if (len > in_.size() - pos_) return Truncated();
    const auto* p = in_.data() + pos_;
    const auto n = static_cast<std::size_t>(len);
    if (major == kText && !ValidUTF8(p, n)) return Fail("cbor: invalid UTF-8 in text string");
    out.append(reinterpret_cast<const char*>(p), n);
    pos_ += n;
    return {};
  };
  if (!h.indefinite) {
    auto st = take(h.value);
    if (!st) return Fail(std::move(st.error()));
    return out;
  }
  for (;;) {
    auto c = ReadHead();
    if (!c) return Fail(std::move(c.error()));
    if (c->major == kSimple && c->indefinite) return out;  // break
    // Chunks must be definite strings of the same major type; a nested indefinite string is
    // refused.
    if (c->major != major || c->indefinite) {
      return Fail("cbor: indefinite-length string holds a chunk of another type");
    }
    auto st = take(c->value);
    if (!st) return Fail(std::move(st.error()));
  }
}

Result<std::string> Reader::Text() {
  if (IsNull()) return std::string();
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major != kText) return TypeError(h->major, h->info, "text string");
  return ReadStringBody(*h, kText);
}

Result<Bytes> Reader::ByteString() {
  if (IsNull()) return Bytes();
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major != kBytes) return TypeError(h->major, h->info, "byte string");
  // A definite byte string is copied straight from the span; only the chunked form goes through
  // ReadStringBody.
  if (!h->indefinite) {
    if (h->value > in_.size() - pos_) return Truncated();
    const auto n = static_cast<std::size_t>(h->value);
    Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
              in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  auto s = ReadStringBody(*h, kBytes);
  if (!s) return Fail(std::move(s.error()));
  return Bytes(s->begin(), s->end());
}

namespace {
std::unexpected<Error> TooMany(const char* what) {
  return Fail(std::string("cbor: more than ") + std::to_string(kMaxItems) + " " + what);
}
}  // namespace

// on_pair gets each unsigned integer key and must itself read exactly that key's value; pairs with
// any other key are skipped whole. A definite count above kMaxItems fails before any pair is read,
// and an indefinite map fails once it passes that count.
Status Reader::Map(const std::function<Status(std::uint64_t key)>& on_pair) {
  if (IsNull()) return {};
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major != kMap) return TypeError(h->major, h->info, "map");
  if (!h->indefinite && h->value > kMaxItems) return TooMany("pairs in a map");
  if (auto st = Enter(); !st) return st;
  std::uint64_t count = 0;
  for (;;) {
    if (h->indefinite) {
      if (pos_ >= in_.size()) return Truncated();
      if (in_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      if (++count > kMaxItems) return TooMany("pairs in a map");
    } else if (count++ == h->value) {
      break;
    }
    auto k = PeekHead();
    if (!k) return Fail(std::move(k.error()));
    if (k->major == kUint && !k->indefinite) {
      pos_ += k->size;
      if (auto st = on_pair(k->value); !st) return st;
    } else {
      if (auto st = SkipItem(); !st) return st;
      if (auto st = SkipItem(); !st) return st;
    }
  }
  Leave();
  return {};
}

// The result is true when a null stood in for the array and false after a real one; on_element
// must consume exactly one element per index.
Result<bool> Reader::Array(const std::function<Status(std::size_t index)>& on_element) {
  if (IsNull()) return true;
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  if (h->major != kArray) return TypeError(h->major, h->info, "array");
  if (!h->indefinite && h->value > kMaxItems) return TooMany("elements in an array");
  if (auto st = Enter(); !st) return Fail(std::move(st.error()));
  std::size_t i = 0;
  for (;; ++i) {
    if (h->indefinite) {
      if (pos_ >= in_.size()) return Truncated();
      if (in_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      if (i >= kMaxItems) return TooMany("elements in an array");
    } else if (i == h->value) {
      break;
    }
    if (auto st = on_element(i); !st) return Fail(std::move(st.error()));
  }
  Leave();
  return false;
}

// Consumes one complete item of any type without building a value, recursing into arrays, maps and
// tags under the same depth and count limits as Map and Array.
Status Reader::SkipItem() {
  auto h = ReadHead();
  if (!h) return Fail(std::move(h.error()));
  switch (h->major) {
    case kUint:
    case kNegInt:
      return {};
    case kBytes:
    case kText:
      if (!h->indefinite) {
        if (h->value > in_.size() - pos_) return Truncated();
        pos_ += static_cast<std::size_t>(h->value);
        return {};
      }
      for (;;) {
        auto c = ReadHead();
        if (!c) return Fail(std::move(c.error()));
        if (c->major == kSimple && c->indefinite) return {};
        if (c->major != h->major || c->indefinite) {
          return Fail("cbor: indefinite-length string holds a chunk of another type");
        }
        if (c->value > in_.size() - pos_) return Truncated();
        pos_ += static_cast<std::size_t>(c->value);
      }
    case kArray:
    case kMap: {
      const bool is_map = h->major == kMap;
      if (!h->indefinite && h->value > kMaxItems) {
        return TooMany(is_map ? "pairs in a map" : "elements in an array");
      }
      if (auto st = Enter(); !st) return st;
      // A map's entries are two items each, the key and then the value.
      const int per = is_map ? 2 : 1;
      for (std::uint64_t i = 0;; ++i) {
        if (h->indefinite) {
          if (pos_ >= in_.size()) return Truncated();
          if (in_[pos_] == kBreak) {
            ++pos_;
            break;
          }
          if (i >= kMaxItems) return TooMany(is_map ? "pairs in a map" : "elements in an array");
        } else if (i == h->value) {
          break;
        }
        for (int k = 0; k < per; ++k) {
          if (auto st = SkipItem(); !st) return st;
        }
      }
      Leave();
      return {};
    }
    case kTag: {
      // A tag wraps one item; it counts as a level so a chain of tags can't
      // recurse without bound.
      if (auto st = Enter(); !st) return st;
      if (auto st = SkipItem(); !st) return st;
      Leave();
      return {};
    }
    default:  // simple values and floats: the head is the whole item
      // A break where an item should start belongs to no indefinite container.
      if (h->indefinite) return Fail("cbor: unexpected break");
      return {};
  }
}

Status Reader::Skip() { return SkipItem(); }

// The returned span points into the input, so it stays valid only while that buffer lives.
Result<std::span<const std::uint8_t>> Reader::RawItem() {
  const std::size_t start = pos_;
  if (auto st = SkipItem(); !st) return Fail(std::move(st.error()));
  return in_.subspan(start, pos_ - start);
}

// Fails when bytes remain after the items read so far; for example, 3 left over gives 3 trailing
// bytes after the item.
Status Reader::Finish() const {
  if (pos_ < in_.size()) {
    return Fail("cbor: " + std::to_string(in_.size() - pos_) + " trailing bytes after the item");
  }
  return {};
}

// Empty input fails before fn runs; after fn succeeds, Finish rejects anything fn left unread.
Status DecodeOne(std::span<const std::uint8_t> in, const std::function<Status(Reader&)>& fn) {
  if (in.empty()) return Fail("cbor: empty input");
  Reader r(in);
  if (auto st = fn(r); !st) return st;
  return r.Finish();
}

}  // namespace pb::cbor
