#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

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
  // Joined and cleaned the way the user would write it: "dest/a/b", "a/b" for ".".
  std::string base = std::filesystem::path(dest_dir).lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string cur = base == "." ? std::string() : base;
  std::size_t start = 0;
  for (;;) {
    auto slash = manifest_path.find('/', start);
    if (!cur.empty() && cur.back() != '/') cur += '/';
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

namespace {

// Flushing a file to stable storage costs milliseconds of waiting, not CPU;
// many at once let the file system batch them (a transfer of 10,000 small
// files would otherwise spend a minute here). Verification needs a chunk
// buffer per thread, so fewer of those.
constexpr std::size_t kCloseWorkers = 32;
constexpr std::size_t kVerifyWorkers = 4;

// parallelFor runs fn(i) for every i below n on at most workers threads.
template <class Fn>
void parallelFor(std::size_t n, std::size_t workers, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < std::min(n, workers); ++t) threads.emplace_back(run);
  run();
}

}  // namespace

Result<std::vector<engine::FileResult>> verifyFiles(std::vector<getFile>& files, bool& ok) {
  const std::size_t n = files.size();
  std::vector<std::optional<Error>> close_errors(n);
  parallelFor(n, kCloseWorkers, [&](std::size_t i) {
    auto a = std::move(files[i].assembler);  // closed once, whatever Close says
    if (!a) return;
    if (auto s = a->Close(); !s) close_errors[i] = std::move(s.error());
  });
  for (auto& e : close_errors) {
    if (e) return Fail(std::move(*e));
  }
  std::vector<engine::FileResult> results(n);
  parallelFor(n, kVerifyWorkers, [&](std::size_t i) {
    results[i].Index = static_cast<std::uint32_t>(i);
    results[i].OK = true;
    if (auto v = engine::VerifyFile(files[i].dest, *files[i].entry); !v) {
      results[i].OK = false;
      results[i].Error = v.error().message();
    }
  });
  ok = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.OK; });
  return results;
}

void closeAssemblers(std::vector<getFile>& files) {
  for (auto& f : files) {
    if (auto a = std::move(f.assembler)) (void)a->Close();
  }
}

}  // namespace pb::client
