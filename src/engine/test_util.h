// Helpers shared by the engine's tests: a scratch folder, file writing,
// deterministic content and a one-shot BLAKE3 for reference digests.
#pragma once

#include <blake3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engine/manifest.h"
#include "engine/reader.h"

namespace pb::engine::testing {

class TempDir {
 public:
  // base "" means the system's temporary folder.
  explicit TempDir(const std::string& base = "") {
    std::filesystem::path root =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string tmpl = (root / "pb-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Pattern gives n pseudo-random bytes, the same for the same seed; 8 bytes
// per step so that sanitizer builds stay quick on multi-chunk files.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return v;
}

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

inline Digest Blake3(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest out(32);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    i += 2;
  }
  return out;
}

// MemReader serves content from memory; reads that touch fail_from or beyond
// fail with "injected read failure". It counts the bytes handed out.
class MemReader final : public PositionalReader {
 public:
  explicit MemReader(std::vector<std::uint8_t> data, std::int64_t fail_from = INT64_MAX)
      : data_(std::move(data)), fail_from_(fail_from) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    if (off + static_cast<std::int64_t>(buf.size()) > fail_from_) {
      return Fail("injected read failure");
    }
    if (off >= static_cast<std::int64_t>(data_.size())) return std::size_t{0};
    std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    std::int64_t end = off + static_cast<std::int64_t>(n);
    std::int64_t seen = max_end_.load();
    while (seen < end && !max_end_.compare_exchange_weak(seen, end)) {
    }
    return n;
  }
  // The furthest byte read so far (a test reads after the pass ends).
  std::int64_t max_end() const { return max_end_.load(); }

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t fail_from_;
  std::atomic<std::int64_t> max_end_{0};
};

inline FileEntry MakeEntry(std::string path, std::int64_t size,
                           std::optional<std::vector<Digest>> chunk_hashes, Digest file_hash,
                           std::uint32_t mode = 0, std::int64_t mtime = 0) {
  FileEntry f;
  f.Path = std::move(path);
  f.Size = size;
  f.Mode = mode;
  f.Mtime = mtime;
  f.ChunkHashes = std::move(chunk_hashes);
  f.FileHash = std::move(file_hash);
  return f;
}

}  // namespace pb::engine::testing
