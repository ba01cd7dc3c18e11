// Checking finished files against their manifest entries.
#pragma once

#include <string>

#include "common/error.h"
#include "engine/manifest.h"
#include "engine/reader.h"

namespace pb::engine {

// VerifyFile checks the file's size (without reading when it differs), then
// its content through VerifyReader.
Status VerifyFile(const std::string& path, const FileEntry& entry);

// VerifyReader checks every chunk digest in order and then the whole-content
// digest; the first difference ends it. entry must have passed Validate.
Status VerifyReader(PositionalReader& reader, const FileEntry& entry);

}  // namespace pb::engine
