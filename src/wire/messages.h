// The thirteen protocol records with their wire keys. Each record has
// Encode (writing rules: ascending keys, left-out-when-empty fields, absent
// lists as null) and Decode (any key order, long heads, indefinite lengths,
// unknown keys skipped, null as empty, the reader's limits).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cbor/cbor.h"
#include "common/error.h"
#include "engine/file_result.h"

namespace pb::wire {

enum class MsgType : std::uint8_t {
  kHello = 1,
  kHelloOK = 2,
  kOffer = 3,
  kOfferAccepted = 4,
  kBeginData = 5,
  kChunkAck = 6,
  kChunkNak = 7,
  kReceipt = 8,
  kVerifyReport = 9,
  kError = 10,
  kChunkHeader = 11,
  kTransferInfo = 12,
  kHaveBitmaps = 13,
};

using Bytes = std::vector<std::uint8_t>;

struct Hello {
  static constexpr MsgType kType = MsgType::kHello;
  std::uint32_t Version = 1;
  std::string APIKey;
  std::string LinkToken;
  std::string Password;
  std::string RecipientTicket;
};

struct HelloOK {
  static constexpr MsgType kType = MsgType::kHelloOK;
  std::uint32_t ServerVersion = 0;
};

struct Offer {
  static constexpr MsgType kType = MsgType::kOffer;
  Bytes Manifest;
  std::string Title;
  std::uint32_t ExpiryHours = 0;
  std::string Password;
};

struct OfferAccepted {
  static constexpr MsgType kType = MsgType::kOfferAccepted;
  std::string TransferID;
  std::optional<std::vector<Bytes>> HaveBitmaps;  // nullopt: written/read as null
};

struct BeginData {
  static constexpr MsgType kType = MsgType::kBeginData;
  std::uint32_t Streams = 0;
};

struct ChunkRef {
  std::uint32_t File = 0;
  std::uint32_t Chunk = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct ChunkAck {
  static constexpr MsgType kType = MsgType::kChunkAck;
  std::optional<std::vector<ChunkRef>> Refs;
};

struct ChunkNak {
  static constexpr MsgType kType = MsgType::kChunkNak;
  std::optional<std::vector<ChunkRef>> Refs;
  std::string Reason;
};

struct Receipt {
  static constexpr MsgType kType = MsgType::kReceipt;
  std::string TransferID;
  Bytes ManifestHash;
  bool OK = false;
  std::optional<std::vector<engine::FileResult>> Files;
  std::int64_t VerifiedAt = 0;
  std::string Link;
};

struct VerifyReport {
  static constexpr MsgType kType = MsgType::kVerifyReport;
  std::string TransferID;
  bool OK = false;
  std::optional<std::vector<engine::FileResult>> Files;  // nullopt in a partial report
  bool Partial = false;
};

struct ErrorMsg {  // the protocol's Error record (type 10)
  static constexpr MsgType kType = MsgType::kError;
  std::string Code;
  std::string Message;
};

struct ChunkHeader {
  static constexpr MsgType kType = MsgType::kChunkHeader;
  std::uint32_t File = 0;
  std::uint32_t Chunk = 0;
  std::uint32_t Length = 0;
};

struct TransferInfo {
  static constexpr MsgType kType = MsgType::kTransferInfo;
  std::string TransferID;
  std::string Title;
  Bytes Manifest;
};

struct HaveBitmaps {
  static constexpr MsgType kType = MsgType::kHaveBitmaps;
  std::optional<std::vector<Bytes>> Bitmaps;
};

// Encode writes a record's body; Decode reads one (exactly one CBOR item).
#define PB_WIRE_RECORD(R)                   \
  void Encode(cbor::Writer& w, const R& r); \
  Status Decode(std::span<const std::uint8_t> body, R& r);
PB_WIRE_RECORD(Hello)
PB_WIRE_RECORD(HelloOK)
PB_WIRE_RECORD(Offer)
PB_WIRE_RECORD(OfferAccepted)
PB_WIRE_RECORD(BeginData)
PB_WIRE_RECORD(ChunkAck)
PB_WIRE_RECORD(ChunkNak)
PB_WIRE_RECORD(Receipt)
PB_WIRE_RECORD(VerifyReport)
PB_WIRE_RECORD(ErrorMsg)
PB_WIRE_RECORD(ChunkHeader)
PB_WIRE_RECORD(TransferInfo)
PB_WIRE_RECORD(HaveBitmaps)
#undef PB_WIRE_RECORD

}  // namespace pb::wire
