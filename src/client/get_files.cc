#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "client/get_internal.h"
#include "engine/verify.h"

namespace pb::client {

namespace {

Error linkRefused(const std::string& path) {
  return Error("refusing to follow symbolic link " + Quote(path));
}

// mkdirAll creates path and its missing ancestors with mode.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", path, errno));
  }
  return {};
}

}  // namespace

Result<std::string> prepareDest(const std::string& dest_dir, const std::string& manifest_path) {
  // The destination folder itself is the user's choice and may be a link;
  // everything below it comes from the manifest.
  if (auto s = mkdirAll(dest_dir, 0755); !s) return Fail(std::move(s.error()));
  std::string cur = dest_dir;
  std::size_t start = 0;
  for (;;) {
    auto slash = manifest_path.find('/', start);
    cur += '/';
    cur +=
        manifest_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat st {};
    const bool last = slash == std::string::npos;
    if (::lstat(cur.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(linkRefused(cur));
    } else if (!last) {
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("mkdir", cur, errno));
      }
    }
    if (last) return cur;
    start = slash + 1;
  }
}

std::vector<wire::ChunkRef> missingRefs(const std::vector<getFile>& files) {
  std::vector<wire::ChunkRef> refs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (auto c : files[i].bitmap.Missing(files[i].entry->NumChunks())) {
      refs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(c)});
    }
  }
  return refs;
}

Result<std::vector<engine::FileResult>> verifyFiles(std::vector<getFile>& files, bool& ok) {
  ok = true;
  std::vector<engine::FileResult> results;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    auto a = std::move(f.assembler);  // closed once, whatever Close says
    if (a) {
      if (auto s = a->Close(); !s) return Fail(std::move(s.error()));
    }
    engine::FileResult r{static_cast<std::uint32_t>(i), true, {}};
    if (auto v = engine::VerifyFile(f.dest, *f.entry); !v) {
      ok = false;
      r.OK = false;
      r.Error = v.error().message();
    }
    results.push_back(std::move(r));
  }
  return results;
}

void closeAssemblers(std::vector<getFile>& files) {
  for (auto& f : files) {
    if (auto a = std::move(f.assembler)) (void)a->Close();
  }
}

}  // namespace pb::client
