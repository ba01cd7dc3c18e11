// Frames: a 4-byte big-endian length, then one CBOR envelope {1: type, 2: body}.
// The only way any layer puts a message on a stream or takes one off it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"
#include "wire/messages.h"

namespace pb::wire {

inline constexpr std::uint32_t kMaxFrame = 16777216;  // 16 MiB

struct RawMsg {
  std::uint8_t type = 0;
  Bytes body;  // the raw CBOR of the body; empty when the envelope had no key 2
};

// WriteFrame wraps an encoded body in an envelope of the given type and writes
// one frame ("frame too large: %d" before anything is written).
Status WriteFrame(ByteSink& out, MsgType type, std::span<const std::uint8_t> body);
Result<RawMsg> ReadMsg(ByteSource& in);

template <class R>
Status WriteMsg(ByteSink& out, const R& record) {
  cbor::Writer w;
  Encode(w, record);
  return WriteFrame(out, R::kType, w.bytes());
}

// ExpectRaw reads one frame of the wanted type, turning an Error message into
// "remote error %s: %s"; Expect also decodes its body into record.
Result<Bytes> ExpectRaw(ByteSource& in, MsgType want);
template <class R>
Status Expect(ByteSource& in, R& record) {
  auto body = ExpectRaw(in, R::kType);
  if (!body) return Fail(std::move(body.error()));
  return Decode(*body, record);
}

}  // namespace pb::wire
