// The one CBOR core of the program (RFC 8949), used by the manifest's
// canonical encoding and by every protocol record.
//
// Writer: definite lengths, shortest heads, no tags or floats. Callers write
// map keys in ascending order, which for the small unsigned keys used here is
// also the canonical length-first order.
//
// Reader: a pull decoder over one buffer that accepts any well-formed CBOR
// (long heads, indefinite lengths, keys in any order) and enforces the limits:
// at most kMaxDepth levels of nesting, at most kMaxItems elements in an array
// and pairs in a map. Text strings must be valid UTF-8. Null read as a scalar
// gives that scalar's zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pb::cbor {

inline constexpr int kMaxDepth = 32;
inline constexpr std::uint64_t kMaxItems = 131072;

using Bytes = std::vector<std::uint8_t>;

class Writer {
 public:
  void Uint(std::uint64_t v);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  void Text(std::string_view s);
  void ByteString(std::span<const std::uint8_t> b);
  void ArrayHeader(std::uint64_t n);
  void MapHeader(std::uint64_t n);
  // Raw appends bytes that already hold one encoded item (an embedded body).
  void Raw(std::span<const std::uint8_t> item);

  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  void Head(std::uint8_t major, std::uint64_t v);
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in);
  // The reader keeps a view of its input: a temporary buffer would dangle.
  explicit Reader(Bytes&&) = delete;

  // Scalars. A null in their place gives the zero value (0, false, empty).
  Result<std::uint64_t> Uint(std::uint64_t max = UINT64_MAX);
  Result<std::uint32_t> Uint32() {
    auto v = Uint(UINT32_MAX);
    if (!v) return Fail(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::int64_t> Int();
  Result<bool> Bool();
  Result<std::string> Text();
  Result<Bytes> ByteString();

  // IsNull consumes a null item and gives true, or gives false and consumes nothing.
  bool IsNull();

  // Map calls on_pair(key) once per pair with the reader positioned on the
  // value; on_pair must consume exactly the value (Skip() for unknown keys).
  // Pairs whose key is not an unsigned integer have their value skipped.
  // A null in place of the map gives no pairs.
  Status Map(const std::function<Status(std::uint64_t key)>& on_pair);

  // Array calls on_element(index) once per element; on_element consumes it.
  // Gives true when the array was null (absent) rather than present.
  Result<bool> Array(const std::function<Status(std::size_t index)>& on_element);

  // Skip consumes one well-formed item of any type, within the limits.
  Status Skip();

  // RawItem consumes one well-formed item and gives its encoded bytes.
  Result<std::span<const std::uint8_t>> RawItem();

  // Finish fails unless every input byte has been consumed.
  Status Finish() const;

  bool AtEnd() const { return pos_ >= in_.size(); }

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t value = 0;  // argument; for indefinite containers/strings: unused
    bool indefinite = false;  // also set for the break code (major 7, info 31)
    std::size_t size = 0;     // bytes taken by the head itself
  };
  Result<Head> ReadHead();
  Result<Head> PeekHead() const;
  Result<std::string> ReadStringBody(const Head& h, std::uint8_t major);
  Status SkipItem();
  Status Enter();
  void Leave() { --depth_; }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// DecodeOne runs fn over a reader on in and then requires that exactly one
// item was consumed with nothing left over.
Status DecodeOne(std::span<const std::uint8_t> in, const std::function<Status(Reader&)>& fn);

}  // namespace pb::cbor
