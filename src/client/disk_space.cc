/*
 * Checks that a target directory has room before data is written there. ensureSpace finds the
 * nearest existing ancestor of the directory and asks a free-space function, statvfs by default,
 * how many bytes are free there. It fails with a readable message only when the need exceeds the
 * free space minus kSpaceMargin.
 */
#include "client/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace pb::client {

Result<std::int64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statvfs", path, errno));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // f_bavail counts the blocks available to unprivileged users, and each is f_frsize bytes.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  // When blocks > max / size, the product would overflow, so the result is clamped to the int64
  // maximum instead.
  if (size != 0 && blocks > kMax / size) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * size);
}

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// parentOf follows the platform's path rules, with "." for a bare name.
std::string parentOf(const std::string& p) {
  std::string parent = std::filesystem::path(p).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

// Walks up the parents until a path exists, and stops when a path is its own parent, so it cannot
// loop forever. An empty path starts from ".".
std::string nearestExisting(const std::string& path) {
  std::string cur = path.empty() ? std::string(".") : path;
  while (!exists(cur)) {
    std::string parent = parentOf(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return cur;
}

// The unit grows by 1024 while the quotient stays at least 1024; for 5 GiB, q goes 5242880, 5120,
// 5, so the unit is GiB and the result is "5.0 GiB".
std::string humanBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  std::int64_t unit = 1024;
  int index = 0;
  for (std::int64_t q = n / 1024; q >= 1024; q /= 1024) {
    unit *= 1024;
    ++index;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(unit),
                "KMGTPE"[index]);
  return buf;
}

Status ensureSpace(const std::string& dir, std::int64_t needed, const FreeBytesFn& free_bytes) {
  if (needed <= 0) return {};
  auto free = free_bytes(nearestExisting(dir));
  // When free space cannot be read, the check is skipped rather than failing the transfer.
  if (!free) return {};
  // If free space is below the margin, the right side is negative, so any positive need fails.
  if (needed > *free - kSpaceMargin) {
    return Fail("not enough space: needs " + humanBytes(needed) + ", only " + humanBytes(*free) +
                " free at " + dir);
  }
  return {};
}

Status ensureSpace(const std::string& dir, std::int64_t needed) {
  return ensureSpace(dir, needed, freeBytes);
}

}  // namespace pb::client
