// DigestPass reads content of known size once, chunk by chunk, and produces
// every chunk's standalone digest plus the digest of the whole content.
//
// The two digests cannot share work: BLAKE3 feeds each 1 KiB leaf's position
// in the whole input into its compression, so chunk k's subtree inside the
// file differs from the digest of chunk k alone (except for a one-chunk file,
// where both are the same and are computed once). To stay close to a single
// hash's speed, a helper thread feeds the whole-content hasher while the
// calling thread digests the chunk, and each thread reads half of the chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"
#include "engine/manifest.h"
#include "engine/reader.h"

namespace pb::engine {

struct DigestPassHooks {
  // on_chunk runs on the calling thread with chunk index's 32-byte digest; an
  // error ends the pass before any later chunk is read.
  std::function<Status(std::size_t index, std::span<const std::uint8_t> digest)> on_chunk;
  // on_read_error turns a failed read of chunk index into the error reported;
  // unset passes the reader's error unchanged.
  std::function<Error(std::size_t index, Error err)> on_read_error;
  // parallel = false keeps all work on the calling thread (figures, fallback).
  bool parallel = true;
};

// DigestPass gives the digest of the whole content, or the first error.
// buf must hold at least one chunk (a pool buffer does).
Result<Digest> DigestPass(PositionalReader& reader, std::int64_t size, std::span<std::uint8_t> buf,
                          const DigestPassHooks& hooks);

}  // namespace pb::engine
