/*
 * Holds the chunk arithmetic and the manifest's CBOR forms. Encode writes integer-keyed maps with
 * keys in ascending order and leaves out a zero Mode or Mtime. Hash encodes a smaller identity map
 * and digests it with BLAKE3. DecodeManifest reads through cbor::Reader callbacks and skips
 * unknown keys, then checks the chunk size and hands the result to Validate.
 */
#include "engine/manifest.h"

#include <blake3.h>

#include "cbor/cbor.h"
#include "engine/validate.h"

namespace pb::engine {

std::size_t NumChunks(std::int64_t size) {
  // (size - 1) / chunk + 1 rather than (size + chunk - 1) / chunk: no overflow
  // for sizes near the top of the range a decoded manifest may carry.
  if (size <= 0) return 0;
  return static_cast<std::size_t>((size - 1) / kChunkSize + 1);
}

// Gives kChunkSize for every chunk but the last and the remainder for the last. An index at or
// past the end gives zero or a negative number, which callers test with <= 0; for size 8388609,
// index 1 gives 1 and index 2 gives -8388607.
std::int64_t ChunkLen(std::int64_t size, std::size_t index) {
  std::int64_t start = static_cast<std::int64_t>(index) * kChunkSize;
  std::int64_t left = size - start;
  return left < kChunkSize ? left : kChunkSize;
}

std::size_t FileEntry::NumChunks() const { return engine::NumChunks(Size); }

// A Manifest with no files gives 0.
std::int64_t Manifest::TotalBytes() const {
  std::int64_t total = 0;
  for (const FileEntry& f : Files) total += f.Size;
  return total;
}

namespace {

// nullopt is written as CBOR null and an empty vector as an empty array, so the decoder can tell
// the two apart.
void WriteDigestList(cbor::Writer& w, const std::optional<std::vector<Digest>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.ArrayHeader(list->size());
  for (const Digest& d : *list) w.ByteString(d);
}

// Sizes of the canonical heads, to reserve the output once.
std::size_t EstimateSize(const Manifest& m) {
  // The result only sizes w.Reserve for Encode and Hash; the bytes written do not depend on it.
  std::size_t n = 64 + m.TransferID.size();
  for (const FileEntry& f : m.Files) {
    n += 64 + f.Path.size() + f.FileHash.size();
    if (f.ChunkHashes) n += f.ChunkHashes->size() * 35;
  }
  return n;
}

}  // namespace

Result<std::vector<std::uint8_t>> Manifest::Encode() const {
  cbor::Writer w;
  w.Reserve(EstimateSize(*this));
  w.MapHeader(4);
  w.Uint(1);
  w.Text(TransferID);
  w.Uint(2);
  w.Int(CreatedAt);
  w.Uint(3);
  w.Uint(ChunkSize);
  w.Uint(4);
  w.ArrayHeader(Files.size());
  for (const FileEntry& f : Files) {
    // The entry count must match the keys written below. It is 6 for a file with nonzero Mode and
    // Mtime and 4 when both are zero, since DecodeFileEntry leaves missing fields at zero.
    w.MapHeader(4 + (f.Mode != 0 ? 1 : 0) + (f.Mtime != 0 ? 1 : 0));
    w.Uint(1);
    w.Text(f.Path);
    w.Uint(2);
    w.Int(f.Size);
    if (f.Mode != 0) {
      w.Uint(3);
      w.Uint(f.Mode);
    }
    if (f.Mtime != 0) {
      w.Uint(4);
      w.Int(f.Mtime);
    }
    w.Uint(5);
    WriteDigestList(w, f.ChunkHashes);
    w.Uint(6);
    w.ByteString(f.FileHash);
  }
  return w.Take();
}

// The identity covers ChunkSize and each file's Path, Size, chunk digests and file digest, in
// Files order. TransferID, CreatedAt, Mode and Mtime are left out, so manifests that differ only
// in those share a hash.
Result<Digest> Manifest::Hash() const {
  cbor::Writer w;
  w.Reserve(EstimateSize(*this));
  w.MapHeader(2);
  w.Uint(1);
  w.Uint(ChunkSize);
  w.Uint(2);
  w.ArrayHeader(Files.size());
  for (const FileEntry& f : Files) {
    w.MapHeader(4);
    w.Uint(1);
    w.Text(f.Path);
    w.Uint(2);
    w.Int(f.Size);
    w.Uint(3);
    WriteDigestList(w, f.ChunkHashes);
    w.Uint(4);
    w.ByteString(f.FileHash);
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, w.bytes().data(), w.bytes().size());
  Digest out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

namespace {

Status DecodeDigestList(cbor::Reader& r, std::optional<std::vector<Digest>>& out) {
  std::vector<Digest> list;
  auto absent = r.Array([&](std::size_t) -> Status {
    auto b = r.ByteString();
    if (!b) return Fail(b.error());
    list.push_back(std::move(*b));
    return {};
  });
  if (!absent) return Fail(absent.error());
  // When Array reports the value absent, out becomes nullopt; an array, even an empty one,
  // replaces out.
  if (*absent) {
    out.reset();
  } else {
    out = std::move(list);
  }
  return {};
}

Status DecodeFileEntry(cbor::Reader& r, FileEntry& f) {
  return r.Map([&](std::uint64_t key) -> Status {
    switch (key) {
      case 1: {
        auto v = r.Text();
        if (!v) return Fail(v.error());
        f.Path = std::move(*v);
        return {};
      }
      case 2: {
        auto v = r.Int();
        if (!v) return Fail(v.error());
        f.Size = *v;
        return {};
      }
      case 3: {
        // The reader bounds the value to 32 bits, so the cast keeps it whole.
        auto v = r.Uint(UINT32_MAX);
        if (!v) return Fail(v.error());
        f.Mode = static_cast<std::uint32_t>(*v);
        return {};
      }
      case 4: {
        auto v = r.Int();
        if (!v) return Fail(v.error());
        f.Mtime = *v;
        return {};
      }
      case 5:
        return DecodeDigestList(r, f.ChunkHashes);
      case 6: {
        auto v = r.ByteString();
        if (!v) return Fail(v.error());
        f.FileHash = std::move(*v);
        return {};
      }
      default:
        // Unknown keys are skipped, so entries that carry other keys still decode.
        return r.Skip();
    }
  });
}

Status DecodeManifestBody(cbor::Reader& r, Manifest& m) {
  return r.Map([&](std::uint64_t key) -> Status {
    switch (key) {
      case 1: {
        auto v = r.Text();
        if (!v) return Fail(v.error());
        m.TransferID = std::move(*v);
        return {};
      }
      case 2: {
        auto v = r.Int();
        if (!v) return Fail(v.error());
        m.CreatedAt = *v;
        return {};
      }
      case 3: {
        auto v = r.Uint(UINT32_MAX);
        if (!v) return Fail(v.error());
        m.ChunkSize = static_cast<std::uint32_t>(*v);
        return {};
      }
      case 4: {
        // A repeated key replaces the earlier list rather than extending it.
        m.Files.clear();
        // A null Files value leaves the list empty.
        auto absent = r.Array([&](std::size_t) -> Status {
          FileEntry f;
          if (auto st = DecodeFileEntry(r, f); !st) return st;
          m.Files.push_back(std::move(f));
          return {};
        });
        if (!absent) return Fail(absent.error());
        return {};
      }
      default:
        return r.Skip();
    }
  });
}

}  // namespace

Result<Manifest> DecodeManifest(std::span<const std::uint8_t> bytes) {
  Manifest m;
  // Manifest defaults ChunkSize to kChunkSize, so without this a manifest lacking key 3 would pass
  // the check below.
  m.ChunkSize = 0;  // a missing key leaves it zero
  auto st = cbor::DecodeOne(bytes, [&](cbor::Reader& r) { return DecodeManifestBody(r, m); });
  // Only decoder errors get this prefix; the chunk-size and validation errors below reach the
  // caller unchanged.
  if (!st) return Wrapped("decode manifest", st.error());
  // This is checked before Validate, so an unsupported chunk size is reported even when validation
  // would also fail.
  if (m.ChunkSize != kChunkSize) {
    return Fail("unsupported chunk size " + std::to_string(m.ChunkSize));
  }
  if (auto v = Validate(m); !v) return Fail(v.error());
  return m;
}

}  // namespace pb::engine
