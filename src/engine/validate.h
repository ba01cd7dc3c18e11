// Rules that make a manifest safe to create below a receiver's folder and
// portable to file systems that refuse some names (Windows devices, colons).
#pragma once

#include <string_view>

#include "common/error.h"
#include "engine/manifest.h"

namespace pb::engine {

inline constexpr std::size_t kMaxPathLen = 4096;  // bytes of UTF-8

// ValidatePath gives the message of the first rule that path breaks.
Status ValidatePath(std::string_view path);

// Validate gives the message of the first rule that the manifest breaks.
Status Validate(const Manifest& m);

}  // namespace pb::engine
