// DecodeManifest takes manifests from the server, so any bytes must give a
// manifest or an error. A manifest that decodes must also survive
// Encode -> DecodeManifest unchanged (the canonical form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = pb::engine::DecodeManifest(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  auto bytes = m->Encode();
  if (!bytes) __builtin_trap();
  auto again = pb::engine::DecodeManifest(*bytes);
  if (!again || !(*again == *m)) __builtin_trap();
  auto bytes2 = again->Encode();
  if (!bytes2 || *bytes2 != *bytes) __builtin_trap();
  if (!m->Hash()) __builtin_trap();
  return 0;
}
