// The free-space check that refuses a download before any file is created,
// and the byte-count formatting its message uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace pb::client {

// Room kept free beyond the download itself.
inline constexpr std::int64_t kSpaceMargin = 67108864;  // 64 MiB

// FreeBytesFn answers how many bytes the current user may still write on the
// volume that holds a path. Tests swap in their own.
using FreeBytesFn = std::function<Result<std::int64_t>(const std::string& path)>;

// freeBytes asks the system: the space available to the calling user
// (f_bavail), which quotas and reserved blocks make smaller than the free space.
Result<std::int64_t> freeBytes(const std::string& path);

// nearestExisting walks up from path ("." when empty) to the first element that
// exists, so a folder not yet created is measured on the volume it will live on.
std::string nearestExisting(const std::string& path);

// humanBytes prints "%d B" below 1 KiB, else "%.1f %ciB" with the unit chosen
// by integer division (1048575 bytes print as 1024.0 KiB).
std::string humanBytes(std::int64_t n);

// ensureSpace fails with "not enough space: needs %s, only %s free at %s" when
// needed exceeds the free bytes minus the margin. A failed query lets the
// download go on without the check.
Status ensureSpace(const std::string& dir, std::int64_t needed, const FreeBytesFn& free_bytes);
Status ensureSpace(const std::string& dir, std::int64_t needed);

}  // namespace pb::client
