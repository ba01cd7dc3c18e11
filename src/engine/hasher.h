// Reading and digesting files: one chunk, one file, or a whole set of chunk
// digests plus the file digest from a single read of the content.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "engine/manifest.h"
#include "engine/reader.h"

namespace pb::engine {

using ProgressFn = std::function<void(std::int64_t)>;

// HashChunk gives the 32-byte BLAKE3 digest of bytes.
Digest HashChunk(std::span<const std::uint8_t> bytes);

// ReadChunk reads chunk index of content of size bytes into the start of buf
// (which must hold the chunk) and gives a view of it; no copy is made.
Result<std::span<std::uint8_t>> ReadChunk(PositionalReader& reader, std::int64_t size,
                                          std::size_t index, std::span<std::uint8_t> buf);

// HashFile reads the file at path once and gives its entry with Path empty.
// progress (optional) gets the bytes of this file hashed so far, after each chunk.
Result<FileEntry> HashFile(const std::string& path, const ProgressFn& progress = {});

}  // namespace pb::engine
