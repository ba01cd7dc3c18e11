// runRound: one round of a download's data streams on one connection.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "client/receive_stream.h"
#include "client/sidecar.h"
#include "common/error.h"
#include "quic/quic.h"

namespace pb::client {

// At most this many data streams are read at once. The server cannot have
// more open on a connection anyway (the stream limit we grant it), so an
// honest round is never slowed; a Streams count from a broken or hostile
// server costs no memory or threads beyond this.
inline constexpr std::size_t kMaxRoundWorkers = 64;

// runRound accepts `streams` server-opened streams one after another and reads
// each with receiveStream on a pool of at most kMaxRoundWorkers threads, then
// waits for all of them. It gives the first error a worker reported. When a
// stream cannot be accepted it closes the connection (code 0, no reason) so
// that the workers already running end, waits for them, and gives the accept
// failure.
Status runRound(quic::Connection& conn, std::uint64_t streams, std::span<getFile> files,
                const ChunkFn& on_chunk, std::stop_token st);

}  // namespace pb::client
