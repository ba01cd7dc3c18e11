// BuildManifest turns the user's chosen files and folders into a manifest,
// reading every file once, on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/hasher.h"
#include "engine/manifest.h"

namespace pb::engine {

struct BuiltManifest {
  Manifest manifest;
  // paths[i] is the absolute local path of manifest.Files[i].
  std::vector<std::string> paths;
};

// BuildManifest collects the regular files below paths (folders walked in
// byte-wise name order, symbolic links never followed), hashes them in order
// and validates the result. progress (optional) gets the bytes hashed so far
// in the whole build after every chunk.
Result<BuiltManifest> BuildManifest(const std::vector<std::string>& paths,
                                    const ProgressFn& progress = {});

// AbsClean makes path absolute against the working directory and removes
// ".", ".." and repeated or trailing separators.
Result<std::string> AbsClean(const std::string& path);

}  // namespace pb::engine
