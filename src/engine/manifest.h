// The transfer's data model: Manifest and FileEntry, chunk arithmetic, the
// canonical encoding and its strict decoder, and the content digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace pb::engine {

inline constexpr std::int64_t kChunkSize = 8388608;  // 8 MiB, one value for every transfer
inline constexpr int kChunkShift = 23;

using Digest = std::vector<std::uint8_t>;  // 32 bytes when well formed

struct FileEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;
  std::int64_t Mtime = 0;
  // nullopt: absent (encoded as null); an empty vector: an empty list.
  std::optional<std::vector<Digest>> ChunkHashes;
  Digest FileHash;

  std::size_t NumChunks() const;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string TransferID;
  std::int64_t CreatedAt = 0;
  std::uint32_t ChunkSize = static_cast<std::uint32_t>(kChunkSize);
  std::vector<FileEntry> Files;

  // Encode gives the canonical CBOR bytes.
  Result<std::vector<std::uint8_t>> Encode() const;
  // Hash gives the 32-byte BLAKE3 digest of the content identity.
  Result<Digest> Hash() const;
  std::int64_t TotalBytes() const;
  bool operator==(const Manifest&) const = default;
};

std::size_t NumChunks(std::int64_t size);
std::int64_t ChunkLen(std::int64_t size, std::size_t index);

// DecodeManifest decodes and validates manifest bytes from outside.
Result<Manifest> DecodeManifest(std::span<const std::uint8_t> bytes);

}  // namespace pb::engine
