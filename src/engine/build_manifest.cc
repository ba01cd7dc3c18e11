/*
 * Turns chosen paths into a manifest. Each input is made absolute and cleaned, then Collect takes
 * it as one file or walks it as a folder in byte-wise name order. The result is a list of jobs,
 * each pairing a local path with an NFC-normalized manifest name. BuildManifest hashes the jobs in
 * order on the calling thread, fills in the transfer fields and runs Validate over the result.
 */
#include "engine/build_manifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/nfc.h"
#include "engine/ulid.h"
#include "engine/validate.h"

namespace pb::engine {

namespace {

// abs is the path opened for reading; rel is the name the manifest carries, rooted at the chosen
// item's last segment.
struct Job {
  std::string abs;
  std::string rel;
};

std::string LexicalClean(const std::string& abs) {
  std::vector<std::string_view> parts;
  std::string_view s = abs;
  std::size_t start = 0;
  // The bound is <= so the segment after the last slash is still taken. An empty segment from a
  // doubled or trailing slash is dropped.
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view seg = s.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string_view BaseName(std::string_view clean_abs) {
  if (clean_abs == "/") return clean_abs;
  return clean_abs.substr(clean_abs.rfind('/') + 1);
}

// ListDir gives the names in dir, sorted byte-wise, with their types as far
// as readdir knows them (DT_UNKNOWN is settled with lstat by the caller).
Result<std::vector<std::pair<std::string, unsigned char>>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open", dir, errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (true) {
    // readdir returns null both at the end and on failure, so clearing errno first tells the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(ErrnoError("readdirent", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  // Sorting by std::string comparison gives byte order, so "A.txt" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Walk adds a job for every regular file below dir, depth first, entering a
// sub-folder where its name falls in byte-wise order. Links are not followed.
Status Walk(const std::string& dir, const std::string& rel, std::vector<Job>& jobs) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (auto& [name, type] : *entries) {
    std::string abs = dir == "/" ? "/" + name : dir + "/" + name;
    std::string child_rel = rel + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0) return Fail(ErrnoError("lstat", abs, errno));
      // Anything that is neither a folder nor a regular file is treated like a link and skipped
      // below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (auto st = Walk(abs, child_rel, jobs); !st) return st;
    } else if (type == DT_REG) {
      // Only the manifest name is normalized. The local path keeps its bytes as they are on disk,
      // so it can still be opened.
      jobs.push_back({std::move(abs), NFCOrSame(child_rel)});
    }
  }
  return {};
}

Status Collect(const std::string& input, std::vector<Job>& jobs) {
  auto abs = AbsClean(input);
  if (!abs) return Fail(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Fail(ErrnoError("stat", *abs, errno));
  std::string top = NFCOrSame(BaseName(*abs));
  if (!S_ISDIR(st.st_mode)) {
    // A single file, or a link to one (since stat follows links), is sent under its own base name.
    jobs.push_back({*abs, top});
    return {};
  }
  // The walk looks at the chosen folder itself without following links: a
  // folder chosen through a link gives no files.
  struct stat lst {};
  if (::lstat(abs->c_str(), &lst) != 0) return Fail(ErrnoError("lstat", *abs, errno));
  if (!S_ISDIR(lst.st_mode)) return {};
  return Walk(*abs, top, jobs);
}

}  // namespace

Result<std::string> AbsClean(const std::string& path) {
  if (!path.empty() && path.front() == '/') return LexicalClean(path);
  std::string cwd;
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the path
  // fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return LexicalClean(cwd + "/" + path);
}

Result<BuiltManifest> BuildManifest(const std::vector<std::string>& paths,
                                    const ProgressFn& progress) {
  BuiltManifest out;
  Manifest& m = out.manifest;
  auto id = NewTransferID();
  if (!id) return Fail(id.error());
  m.TransferID = std::move(*id);
  m.CreatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  m.ChunkSize = static_cast<std::uint32_t>(kChunkSize);

  std::vector<Job> jobs;
  for (const std::string& p : paths) {
    if (auto st = Collect(p, jobs); !st) return Fail(st.error());
  }
  if (jobs.empty()) return Fail("no regular files found");

  std::int64_t finished = 0;
  ProgressFn relay;
  // relay turns HashFile's per-file count into a total over the build by adding the sizes of files
  // already hashed. After a 10 MiB file, 3 bytes of the next report 10 MiB + 3.
  if (progress) relay = [&](std::int64_t done) { progress(finished + done); };
  m.Files.reserve(jobs.size());
  out.paths.reserve(jobs.size());
  for (Job& job : jobs) {
    auto entry = HashFile(job.abs, relay);
    if (!entry) return Wrapped("hash " + job.abs, entry.error());
    entry->Path = std::move(job.rel);
    finished += entry->Size;
    m.Files.push_back(std::move(*entry));
    out.paths.push_back(std::move(job.abs));
  }
  // Checks such as duplicate or reserved names run only after every file is hashed, so one bad
  // name fails the whole build.
  if (auto st = Validate(m); !st) return Fail(st.error());
  return out;
}

}  // namespace pb::engine
