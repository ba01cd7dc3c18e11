/*
 * Stores chunks and transfers as files in the data folder. ChunkStore names each chunk by the
 * lowercase hex of its 32-byte digest. Put writes a chunk only if no file exists yet, and Read
 * fills a buffer of exactly the stored length. TransferStore::Create assembles a transfer in a
 * temporary folder and renames it to a fresh random token. Load reads it back, treating unknown
 * tokens as absent and missing meta fields as defaults.
 */
#include "server/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {

ChunkStore::ChunkStore(std::string data_dir) : dir_(std::move(data_dir) + "/chunks") {}

Status ChunkStore::Init() { return MakeDirs(dir_); }

std::string ChunkStore::PathOf(std::span<const std::uint8_t> digest) const {
  std::string hex = HexLower(digest);
  // The first two hex characters name a subfolder, which spreads chunk files over at most 256
  // folders.
  return dir_ + "/" + hex.substr(0, 2) + "/" + hex;
}

bool ChunkStore::Has(std::span<const std::uint8_t> digest) const {
  // A digest of any length other than 32 reads as absent rather than failing.
  return digest.size() == 32 && FileExists(PathOf(digest));
}

Status ChunkStore::Put(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> bytes) {
  if (digest.size() != 32) return Fail("chunk digest must be 32 bytes");
  std::string path = PathOf(digest);
  // An existing file counts as success, because the same digest means the same content once the
  // caller has checked the bytes.
  if (FileExists(path)) return {};
  // Creates the subfolder, which is everything before the last slash.
  if (auto st = MakeDirs(path.substr(0, path.rfind('/'))); !st) return st;
  // string_view only views the bytes for the write and does not copy them.
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Rename makes the chunk appear whole or not at all; two uploads of the
  // same chunk at once simply both write the same content.
  return WriteFileAtomic(path, data, 0600, /*sync=*/false);
}

Status ChunkStore::Read(std::span<const std::uint8_t> digest, std::span<std::uint8_t> out) const {
  if (digest.size() != 32) return Fail("chunk digest must be 32 bytes");
  std::string path = PathOf(digest);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  // A size mismatch or an fstat failure fails before any read, so out is never partly filled from
  // a wrong file.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != out.size()) {
    ::close(fd);
    return Fail("chunk " + path + " has the wrong size");
  }
  std::size_t off = 0;
  while (off < out.size()) {
    // pread at an explicit offset, looping until out is full because a read may return fewer
    // bytes.
    ssize_t n = ::pread(fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // n == 0 means the file ended before the expected length, which is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

TransferStore::TransferStore(std::string data_dir) : dir_(std::move(data_dir) + "/transfers") {}

Status TransferStore::Init() { return MakeDirs(dir_); }

Result<StoredTransfer> TransferStore::Create(StoredTransfer t) {
  // The token is always generated here, overwriting any token the caller set.
  t.token = RandomToken();
  // Built under a temporary name in the same transfers folder, so the final rename stays within
  // one directory.
  std::string tmp = dir_ + "/.tmp-" + RandomToken(8);
  if (auto st = MakeDirs(tmp); !st) return Fail(st.error());
  nlohmann::json meta = {{"transfer_id", t.transfer_id},
                         {"title", t.title},
                         {"password_hash", t.password_hash},
                         {"created_at", t.created_at},
                         {"expires_at", t.expires_at}};
  std::string_view manifest(reinterpret_cast<const char*>(t.manifest.data()), t.manifest.size());
  Status st = WriteFileAtomic(tmp + "/manifest.cbor", manifest, 0600);
  // meta.json is written only after manifest.cbor succeeded, as JSON indented by two spaces.
  if (st) st = WriteFileAtomic(tmp + "/meta.json", meta.dump(2) + "\n", 0600);
  // The folder appears under its token only once both files are complete.
  if (st && ::rename(tmp.c_str(), (dir_ + "/" + t.token).c_str()) != 0) {
    st = Fail(ErrnoError("rename", dir_ + "/" + t.token, errno));
  }
  // Any failure removes the temporary folder. Cleanup errors land in ec and are ignored, so the
  // original error is returned.
  if (!st) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return Fail(st.error());
  }
  return t;
}

Result<std::optional<StoredTransfer>> TransferStore::Load(std::string_view token) const {
  // Strings that fail IsToken come back as not found without touching the disk.
  if (!IsToken(token)) return std::optional<StoredTransfer>();
  std::string dir = dir_ + "/" + std::string(token);
  // An unknown token is not an error: it yields an empty optional, unlike a present but unreadable
  // transfer, which fails.
  if (!FileExists(dir)) return std::optional<StoredTransfer>();
  auto meta_text = ReadWholeFile(dir + "/meta.json");
  if (!meta_text) return Fail(std::move(meta_text.error()));
  auto manifest = ReadWholeFile(dir + "/manifest.cbor");
  if (!manifest) return Fail(std::move(manifest.error()));
  // Parsing without exceptions turns bad JSON into a discarded value instead of throwing.
  auto meta = nlohmann::json::parse(*meta_text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return Fail("transfer " + dir + ": bad meta.json");
  StoredTransfer t;
  t.token = std::string(token);
  auto text = [&](const char* k) {
    // A missing or non-string field reads as an empty string.
    return meta.contains(k) && meta[k].is_string() ? meta[k].get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    // Only integer values count. A float or a string, such as "200", reads as 0, which the header
    // treats as never expiring.
    return meta.contains(k) && meta[k].is_number_integer() ? meta[k].get<std::int64_t>()
                                                           : std::int64_t{0};
  };
  t.transfer_id = text("transfer_id");
  t.title = text("title");
  t.password_hash = text("password_hash");
  t.created_at = num("created_at");
  t.expires_at = num("expires_at");
  t.manifest.assign(manifest->begin(), manifest->end());
  return std::optional<StoredTransfer>(std::move(t));
}

}  // namespace pb::server
