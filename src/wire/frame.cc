#include "wire/frame.h"

#include <memory>
#include <string>

namespace pb::wire {

namespace {

constexpr std::size_t kLengthBytes = 4;

}  // namespace

Status WriteFrame(ByteSink& out, MsgType type, std::span<const std::uint8_t> body) {
  // One buffer holds the length and the envelope, so the frame costs one
  // allocation; it still goes out as the two writes callers expect.
  cbor::Writer w;
  w.Reserve(kLengthBytes + 4 + body.size());
  const std::uint8_t placeholder[kLengthBytes] = {0, 0, 0, 0};
  w.Raw(placeholder);
  w.MapHeader(body.empty() ? 1 : 2);
  w.Uint(1);
  w.Uint(static_cast<std::uint8_t>(type));
  if (!body.empty()) {
    w.Uint(2);
    w.Raw(body);  // embedded as is: the body is already one CBOR item
  }
  Bytes frame = w.Take();
  const std::size_t envelope = frame.size() - kLengthBytes;
  if (envelope > kMaxFrame) return Fail("frame too large: " + std::to_string(envelope));
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    frame[i] = static_cast<std::uint8_t>(envelope >> (8 * (kLengthBytes - 1 - i)));
  }
  const std::span<const std::uint8_t> all(frame);
  if (auto st = out.Write(all.first(kLengthBytes)); !st) return st;
  return out.Write(all.subspan(kLengthBytes));
}

Result<RawMsg> ReadMsg(ByteSource& in) {
  std::uint8_t len_bytes[kLengthBytes];
  if (auto st = ReadFull(in, len_bytes); !st) return Fail(std::move(st.error()));
  std::uint32_t len = 0;
  for (std::uint8_t b : len_bytes) len = (len << 8) | b;
  if (len == 0 || len > kMaxFrame) return Fail("invalid frame length " + std::to_string(len));

  // Only now, with the length known to be within bounds, is memory taken;
  // left uninitialized, since a peer that declares 16 MiB and sends less
  // should not cost a 16 MiB fill.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(len);
  const std::span<std::uint8_t> envelope(buf.get(), len);
  if (auto st = ReadFull(in, envelope); !st) return Fail(std::move(st.error()));

  RawMsg msg;
  auto st = cbor::DecodeOne(envelope, [&](cbor::Reader& r) {
    return r.Map([&](std::uint64_t key) -> Status {
      if (key == 1) {
        auto t = r.Uint(255);
        if (!t) return Fail(std::move(t.error()));
        msg.type = static_cast<std::uint8_t>(*t);
        return {};
      }
      if (key == 2) {
        auto raw = r.RawItem();
        if (!raw) return Fail(std::move(raw.error()));
        msg.body.assign(raw->begin(), raw->end());
        return {};
      }
      return r.Skip();
    });
  });
  if (!st) return Wrapped("decode envelope", std::move(st.error()));
  return msg;
}

Result<Bytes> ExpectRaw(ByteSource& in, MsgType want) {
  auto msg = ReadMsg(in);
  if (!msg) return Fail(std::move(msg.error()));
  if (msg->type == static_cast<std::uint8_t>(MsgType::kError)) {
    ErrorMsg e;
    if (auto st = Decode(msg->body, e); !st) {
      return Wrapped("remote error (undecodable)", std::move(st.error()));
    }
    return Fail("remote error " + e.Code + ": " + e.Message);
  }
  if (msg->type != static_cast<std::uint8_t>(want)) {
    return Fail("unexpected message type " + std::to_string(msg->type) + ", want " +
                std::to_string(static_cast<int>(want)));
  }
  return std::move(msg->body);
}

}  // namespace pb::wire
