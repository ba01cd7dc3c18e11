// Session: one QUIC connection's conversation, upload or download, chosen by
// the client's Hello. Everything the client sends is outside input: a bad
// message gets an Error on the control stream and the connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quic/quic.h"
#include "server/core.h"
#include "wire/frame.h"

namespace pb::server {

// Most data streams one upload may announce.
inline constexpr std::uint32_t kMaxUploadStreams = 32;
// Streams of a download round when no fault says otherwise.
inline constexpr std::uint32_t kDefaultRoundStreams = 8;
// How long a finished conversation waits for the client to close.
inline constexpr std::chrono::seconds kFinishLinger{120};
inline constexpr std::chrono::seconds kErrorLinger{5};
// Application close codes of the server.
inline constexpr std::uint64_t kCloseOK = 0;
inline constexpr std::uint64_t kCloseProtocol = 1;
inline constexpr std::uint64_t kCloseInjected = 2;

class Session {
 public:
  Session(ServerCore& core, std::shared_ptr<quic::Connection> conn);
  // Run holds the whole conversation and closes the connection at its end.
  void Run();

 private:
  template <class R>
  Status Send(const R& record) {
    if (auto d = core_.faults.TakeStall(R::kType, stall_default_); d.count() > 0) {
      std::this_thread::sleep_for(d);
    }
    if (core_.faults.TakeErrorInstead(R::kType)) {
      (void)SendError("injected", "injected fault");
      return Fail("injected error", ErrorKind::kClosed);
    }
    return wire::WriteMsg(*ctrl_, record);
  }
  // ReadControl reads the next control message. On failure the session is
  // over: a broken frame was answered with an Error, a stream or connection
  // that ended was closed.
  Result<wire::RawMsg> ReadControl();
  // ReadRecord reads the next control message, which must be an R; nullopt
  // when it was not (the client got an Error) or nothing came.
  template <class R>
  std::optional<R> ReadRecord() {
    auto raw = ReadControl();
    if (!raw) return std::nullopt;
    R r;
    if (raw->type != static_cast<std::uint8_t>(R::kType)) {
      Refuse("bad_request", "expected message type " + std::to_string(static_cast<int>(R::kType)) +
                                ", got " + std::to_string(raw->type));
      return std::nullopt;
    }
    if (auto st = wire::Decode(raw->body, r); !st) {
      Refuse("bad_request",
             "bad message type " + std::to_string(raw->type) + ": " + st.error().message());
      return std::nullopt;
    }
    return r;
  }
  Status SendError(const std::string& code, const std::string& message);
  // Refuse sends an Error, gives the client a moment to read it and close,
  // then closes the connection.
  void Refuse(const std::string& code, const std::string& message);
  // Linger waits until the client closes the connection or the time is up.
  void Linger(std::chrono::milliseconds max);
  // CountChunkBytes adds chunk bytes moved on this connection and applies
  // the close-after-bytes fault; true when the connection was closed.
  bool CountChunkBytes(std::int64_t n);

  void RunUpload(const wire::Hello& hello);
  void RunDownload(const wire::Hello& hello);

  ServerCore& core_;
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::Stream> ctrl_;
  std::atomic<std::int64_t> chunk_bytes_{0};
  wire::MsgType stall_default_ = wire::MsgType::kBeginData;
};

}  // namespace pb::server
