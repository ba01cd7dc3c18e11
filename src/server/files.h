// Small file helpers for the server's data folder: whole-file reads and
// atomic replacement (write a temporary file, then rename it into place).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace pb::server {

Result<std::string> ReadWholeFile(const std::string& path);
// WriteFileAtomic writes data to path with the given mode, replacing any older
// file only once the new content is complete; sync also flushes it to disk.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool sync = true);
// MakeDirs creates path and its missing parents with the given mode.
Status MakeDirs(const std::string& path, mode_t mode = 0700);
bool FileExists(const std::string& path);

}  // namespace pb::server
