#include "engine/digest_pass.h"

#include <blake3.h>

#include <barrier>
#include <system_error>
#include <thread>

namespace pb::engine {

namespace {

void Digest32(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
}

Error ReadError(const DigestPassHooks& hooks, std::size_t index, Error err) {
  return hooks.on_read_error ? hooks.on_read_error(index, std::move(err)) : std::move(err);
}

Status OnChunk(const DigestPassHooks& hooks, std::size_t index, const std::uint8_t* digest) {
  if (!hooks.on_chunk) return {};
  return hooks.on_chunk(index, std::span<const std::uint8_t>(digest, BLAKE3_OUT_LEN));
}

// Where the calling thread's share of a chunk read ends; the helper reads the
// rest. Page aligned so both reads start on page boundaries.
std::size_t SplitPoint(std::size_t len) { return (len / 2) & ~std::size_t{4095}; }

Result<Digest> Sequential(PositionalReader& reader, std::int64_t size, std::span<std::uint8_t> buf,
                          const DigestPassHooks& hooks) {
  blake3_hasher file;
  blake3_hasher_init(&file);
  std::size_t n = NumChunks(size);
  std::uint8_t digest[BLAKE3_OUT_LEN];
  for (std::size_t i = 0; i < n; ++i) {
    auto len = static_cast<std::size_t>(ChunkLen(size, i));
    auto chunk = buf.first(len);
    if (auto st = ReadFullAt(reader, chunk, static_cast<std::int64_t>(i) * kChunkSize); !st) {
      return Fail(ReadError(hooks, i, st.error()));
    }
    Digest32(chunk, digest);
    if (auto st = OnChunk(hooks, i, digest); !st) return Fail(st.error());
    blake3_hasher_update(&file, chunk.data(), chunk.size());
  }
  Digest out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&file, out.data(), out.size());
  return out;
}

// Shared between the calling thread and the helper. Each field is written by
// one side before a barrier and read by the other after it.
struct Shared {
  std::barrier<> sync{2};
  Status main_read;
  Status helper_read;
  bool stop = false;
};

void HelperLoop(PositionalReader& reader, std::int64_t size, std::span<std::uint8_t> buf, Shared& s,
                blake3_hasher& file) {
  std::size_t n = NumChunks(size);
  for (std::size_t i = 0; i < n; ++i) {
    auto len = static_cast<std::size_t>(ChunkLen(size, i));
    std::size_t split = SplitPoint(len);
    s.helper_read =
        ReadFullAt(reader, buf.subspan(split, len - split),
                   static_cast<std::int64_t>(i) * kChunkSize + static_cast<std::int64_t>(split));
    s.sync.arrive_and_wait();  // both halves read
    if (!s.main_read || !s.helper_read) return;
    blake3_hasher_update(&file, buf.data(), len);
    s.sync.arrive_and_wait();  // both digests done with the buffer
    if (s.stop) return;
  }
}

}  // namespace

Result<Digest> DigestPass(PositionalReader& reader, std::int64_t size, std::span<std::uint8_t> buf,
                          const DigestPassHooks& hooks) {
  std::size_t n = NumChunks(size);
  if (n == 1) {
    // A one-chunk file's chunk digest is its file digest.
    auto chunk = buf.first(static_cast<std::size_t>(size));
    if (auto st = ReadFullAt(reader, chunk, 0); !st) return Fail(ReadError(hooks, 0, st.error()));
    Digest out(BLAKE3_OUT_LEN);
    Digest32(chunk, out.data());
    if (auto st = OnChunk(hooks, 0, out.data()); !st) return Fail(st.error());
    return out;
  }
  if (n == 0 || !hooks.parallel) return Sequential(reader, size, buf, hooks);

  Shared s;
  blake3_hasher file;
  blake3_hasher_init(&file);
  std::thread helper;
  try {
    helper = std::thread([&] { HelperLoop(reader, size, buf, s, file); });
  } catch (const std::system_error&) {
    return Sequential(reader, size, buf, hooks);  // no thread to spare: same result, slower
  }

  Status failure;
  std::uint8_t digest[BLAKE3_OUT_LEN];
  for (std::size_t i = 0; i < n; ++i) {
    auto len = static_cast<std::size_t>(ChunkLen(size, i));
    s.main_read =
        ReadFullAt(reader, buf.first(SplitPoint(len)), static_cast<std::int64_t>(i) * kChunkSize);
    s.sync.arrive_and_wait();  // both halves read
    if (!s.main_read) {
      failure = Fail(ReadError(hooks, i, s.main_read.error()));
      break;
    }
    if (!s.helper_read) {
      failure = Fail(ReadError(hooks, i, s.helper_read.error()));
      break;
    }
    Digest32(buf.first(len), digest);
    if (auto st = OnChunk(hooks, i, digest); !st) {
      failure = std::move(st);
      s.stop = true;
    }
    s.sync.arrive_and_wait();  // both digests done with the buffer
    if (s.stop) break;
  }
  helper.join();
  if (!failure) return Fail(failure.error());
  Digest out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&file, out.data(), out.size());
  return out;
}

}  // namespace pb::engine
