// Durable storage in the data folder. Names on disk come only from digests
// (hex) and server-made tokens, never from a manifest's paths.
//
//   chunks/<2 hex>/<64 hex>        one chunk's bytes, named by its BLAKE3 digest
//   transfers/<token>/manifest.cbor  the manifest bytes exactly as offered
//   transfers/<token>/meta.json      title, password hash, times
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace pb::server {

// ChunkStore keeps chunks by content, so a repeated or interrupted upload and
// identical chunks of other transfers are stored once and survive restarts.
class ChunkStore {
 public:
  explicit ChunkStore(std::string data_dir);
  Status Init();
  bool Has(std::span<const std::uint8_t> digest) const;
  // Put stores bytes under digest; the caller has checked that they match.
  Status Put(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> bytes);
  // Read fills out with the chunk; its size must be exactly the stored length.
  Status Read(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out) const;

 private:
  std::string PathOf(std::span<const std::uint8_t> digest) const;
  std::string dir_;
};

struct StoredTransfer {
  std::string token;
  std::string transfer_id;
  std::string title;
  std::string password_hash;  // empty: no password
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // Unix seconds; 0: never
  std::vector<std::uint8_t> manifest;
};

class TransferStore {
 public:
  explicit TransferStore(std::string data_dir);
  Status Init();
  // Create stores a new transfer under a fresh token (filled in) and gives it.
  Result<StoredTransfer> Create(StoredTransfer t);
  // Load gives the transfer of a token, or nullopt for an unknown or malformed token.
  Result<std::optional<StoredTransfer>> Load(std::string_view token) const;

 private:
  std::string dir_;
};

}  // namespace pb::server
