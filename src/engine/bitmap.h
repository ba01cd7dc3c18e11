// One bit per chunk of one file, least significant bit first. The bytes are
// exactly what HaveBitmaps and OfferAccepted carry and a resume file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pb::engine {

class Bitmap {
 public:
  Bitmap() = default;
  // Takes bytes as they came from the wire or a resume file.
  explicit Bitmap(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Get reads bit i; indices past the last byte read as not set.
  bool Get(std::size_t i) const;
  // Set sets bit i. Callers pass chunk indices of the file; an index past the
  // last byte is ignored rather than growing the bitmap.
  void Set(std::size_t i);
  // Missing lists the indices below n whose bit is clear, ascending.
  std::vector<std::size_t> Missing(std::size_t n) const;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  bool operator==(const Bitmap&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

// NewBitmap gives a clear bitmap for n chunks: (n + 7) / 8 bytes.
Bitmap NewBitmap(std::size_t n);

}  // namespace pb::engine
