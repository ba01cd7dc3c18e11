// receiveStream: the reader of one server-opened data stream of a download.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "client/sidecar.h"
#include "common/error.h"
#include "quic/quic.h"

namespace pb::client {

// ChunkFn is told the byte length of every chunk newly written.
using ChunkFn = std::function<void(std::int64_t)>;

// receiveStream reads ChunkHeader frames and their raw bytes until the stream
// ends, writing each chunk that matches its digest and is not yet present.
// A chunk with a wrong digest is dropped quietly (it stays missing); the end
// of the stream, a reset or a closed connection between chunks ends it
// without error. Headers that do not fit the manifest are errors.
//
// The client never writes to a data stream, so its own direction is ended at
// once: the stream stops counting against the server's stream limit as soon
// as the server ends its side.
Status receiveStream(quic::Stream& stream, std::span<getFile> files, const ChunkFn& on_chunk);

}  // namespace pb::client
