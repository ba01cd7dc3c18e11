/*
 * Reads one download data stream. Each ChunkHeader is checked against its file's manifest entry,
 * and the chunk's bytes are read into one pooled buffer and hashed. Only a chunk not yet in the
 * file's bitmap is then written through the assembler. The bitmap is checked under f.mu before the
 * write and again after it, so parallel streams that deliver the same chunk report it to on_chunk
 * only once.
 */
#include "client/receive_stream.h"

#include <mutex>

#include "engine/chunk_pool.h"
#include "engine/hasher.h"
#include "wire/frame.h"

namespace pb::client {

Status receiveStream(quic::Stream& stream, std::span<getFile> files, const ChunkFn& on_chunk) {
  (void)stream.CloseWrite();  // a failure here only means the stream is already gone
  engine::ChunkBufLease buf;
  for (;;) {
    auto msg = wire::ReadMsg(stream);
    // A failed read between frames ends the stream without error.
    if (!msg) return {};
    if (msg->type != static_cast<std::uint8_t>(wire::MsgType::kChunkHeader)) {
      return Fail("unexpected message " + std::to_string(msg->type) + " on data stream");
    }
    wire::ChunkHeader h;
    if (auto st = wire::Decode(msg->body, h); !st) return st;
    if (h.File >= files.size()) {
      return Fail("file index " + std::to_string(h.File) + " out of range");
    }
    getFile& f = files[h.File];
    const std::int64_t size = f.entry->Size;
    if (h.Chunk >= engine::NumChunks(size) ||
        static_cast<std::int64_t>(h.Length) != engine::ChunkLen(size, h.Chunk)) {
      return Fail("bad chunk ref " + std::to_string(h.File) + "/" + std::to_string(h.Chunk));
    }
    std::span<std::uint8_t> data(buf.data(), h.Length);
    if (auto st = ReadFull(stream, data); !st) return st;

    const auto& hashes = *f.entry->ChunkHashes;
    // A chunk with no digest or a wrong one is dropped after its bytes were read, so the stream
    // stays framed.
    if (h.Chunk >= hashes.size() || engine::HashChunk(data) != hashes[h.Chunk]) continue;
    {
      std::lock_guard lock(f.mu);
      if (f.bitmap.Get(h.Chunk)) continue;  // came twice
    }
    if (auto st = f.assembler->WriteChunk(h.Chunk, data); !st) return st;
    bool fresh;
    {
      std::lock_guard lock(f.mu);
      // Another stream may have written the same chunk meanwhile; count it once.
      fresh = !f.bitmap.Get(h.Chunk);
      if (fresh) f.record(h.Chunk);
    }
    if (fresh && on_chunk) on_chunk(h.Length);
  }
}

}  // namespace pb::client
