// Byte-literal helpers shared by the CBOR and wire tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pb::cbor::test_bytes {

// H makes bytes from a list of values written as hex literals.
inline std::vector<std::uint8_t> H(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a,
                                     const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace pb::cbor::test_bytes
