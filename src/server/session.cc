/*
 * Runs one connection's conversation. Run takes the first stream the client opens as the control
 * stream, reads a Hello, checks its version and hands off to upload or download depending on the
 * credentials. Failure paths end in a close with kCloseProtocol. Refuse first writes an Error and
 * lingers so the client can read it, while ReadControl skips the Error when the peer is already
 * gone. ctrl_ must be set before SendError, ReadControl or any record helper runs, and
 * chunk_bytes_ is an atomic running total shared by every CountChunkBytes call.
 */
#include "server/session.h"

namespace pb::server {

Session::Session(ServerCore& core, std::shared_ptr<quic::Connection> conn)
    : core_(core), conn_(std::move(conn)) {}

Status Session::SendError(const std::string& code, const std::string& message) {
  core_.counters.errors_sent++;
  return wire::WriteMsg(*ctrl_, wire::ErrorMsg{code, message});
}

Result<wire::RawMsg> Session::ReadControl() {
  auto raw = wire::ReadMsg(*ctrl_);
  if (raw) return raw;
  const Error& e = raw.error();
  // End-of-stream errors or an already closed connection mean nobody is left to read an Error, so
  // the connection is only closed.
  if (e.Is(ErrorKind::kEOF) || e.Is(ErrorKind::kUnexpectedEOF) || e.Is(ErrorKind::kClosed) ||
      conn_->CloseState().closed) {
    conn_->Close(kCloseProtocol, "");
  } else {
    // Any other read failure counts as a malformed frame and is answered with bad_request.
    Refuse("bad_request", "bad frame: " + e.message());
  }
  return raw;
}

void Session::Refuse(const std::string& code, const std::string& message) {
  // If the control stream is missing or the Error cannot be written, CloseWrite and the linger are
  // skipped and the connection closes at once.
  if (ctrl_ && SendError(code, message)) {
    (void)ctrl_->CloseWrite();
    Linger(kErrorLinger);
  }
  conn_->Close(kCloseProtocol, code);
}

void Session::Linger(std::chrono::milliseconds max) {
  auto deadline = std::chrono::steady_clock::now() + max;
  std::stop_token st = core_.stop.get_token();
  // Polls every 10 ms. With a 5 s limit that is at most about 500 checks, ending early when the
  // client closes or the server stops.
  while (!conn_->CloseState().closed && !st.stop_requested() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Session::CountChunkBytes(std::int64_t n) {
  // fetch_add returns the previous total, so adding n gives the total including this chunk. For
  // example, 1000 already counted plus n = 500 gives 1500.
  std::int64_t total = chunk_bytes_.fetch_add(n) + n;
  if (core_.faults.TakeCloseAfter(total)) {
    conn_->Close(kCloseInjected, "injected close");
    return true;
  }
  return false;
}

void Session::Run() {
  core_.counters.connections++;
  // AcceptStream watches the core's stop token, so shutdown can end the wait for a control stream.
  auto ctrl = conn_->AcceptStream(core_.stop.get_token());
  if (!ctrl) {
    conn_->Close(kCloseProtocol, "no control stream");
    return;
  }
  ctrl_ = std::move(*ctrl);
  auto hello_or = ReadRecord<wire::Hello>();
  // ReadRecord has already answered and closed the connection on failure.
  if (!hello_or) return;
  const wire::Hello& hello = *hello_or;
  if (hello.Version != 1) {
    Refuse("unsupported_version",
           "protocol version " + std::to_string(hello.Version) + " is not supported (want 1)");
    return;
  }
  // A link token selects upload only when upload_links reports it valid. Any other nonempty token
  // is tried as a download token below.
  const bool upload_link =
      !hello.LinkToken.empty() && core_.upload_links.Check(hello.LinkToken) == KeyCheck::kValid;
  // A nonempty API key alone also selects upload. Its validity is not checked at this point.
  if (upload_link || !hello.APIKey.empty()) {
    stall_default_ = wire::MsgType::kReceipt;
    RunUpload(hello);
  } else if (!hello.LinkToken.empty()) {
    stall_default_ = wire::MsgType::kBeginData;
    RunDownload(hello);
  } else {
    Refuse("unauthorized", "an API key or a link token is required");
  }
}

}  // namespace pb::server
