/*
 * Keeps the list of saved servers in servers.json under the user's configuration folder.
 * readServers treats a missing, unreadable or unparsable file as no list. saveServers and
 * changeServers first take the in-process mutex and then an exclusive flock on the folder; they
 * set aside a file that would otherwise be lost, then replace servers.json atomically.
 * changeServers reads, lets the caller edit and writes within one lock hold, so two such cycles
 * cannot interleave. Encoding writes a fixed indented layout with HTML- and JavaScript-safe
 * escapes, and decoding matches keys regardless of ASCII case.
 */
#include "app/server_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace pb::app {
namespace fs = std::filesystem;

namespace {

constexpr char kFolderName[] = "parcelbeacon-desktop";
constexpr char kFileName[] = "servers.json";

// Closes a file descriptor on every way out.
class Fd {
 public:
  // -1 means nothing is owned. release() hands the descriptor back so the caller closes it and can
  // check close's result.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // <, > and & are escaped so the file is safe to embed in HTML.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them too.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two bytes already consumed by the escape.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// ASCII-only case folding with an early exit, used for matching key names.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The user's configuration home, as XDG defines it.
Result<fs::path> UserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    fs::path p(xdg);
    // A relative value is refused rather than resolved against the working folder.
    if (!p.is_absolute()) return Fail("path in $XDG_CONFIG_HOME is relative");
    return p;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  // The fallback is $HOME/.config when XDG_CONFIG_HOME is unset or empty.
  return fs::path(home) / ".config";
}

// MakeDirs creates dir and its missing parents with mode 0700; existing
// folders keep their mode.
Status MakeDirs(const fs::path& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as existing. Anything else at the
  // path fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", dir.string(), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // The root is its own parent, so this check ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted for a folder created by someone else between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", dir.string(), errno));
  }
  return {};
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path.string(), errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the load.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool OnlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The stamp is year, month, day, 'T', hour, minute, second and 'Z', all in UTC, so names sort by
// time.
std::string UTCStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// KeepUnreadable preserves a servers.json that holds something but doesn't
// parse, under servers.json.bad-<time>, before it is replaced. A hard link
// needs no read access and keeps the original in place until the rename.
Status KeepUnreadable(const fs::path& dir, const fs::path& path) {
  struct stat st {};
  // A missing file has nothing to keep. Any other lstat result goes on to the checks below.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = ReadWholeFile(path);
  if (text) {
    // Nothing to lose: an empty file, a list, or the literal null.
    if (OnlyWhiteSpace(*text) || DecodeServers(*text).has_value()) return {};
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // The literal null is what EncodeServers writes for no list.
    if (!doc.is_discarded() && doc.is_null()) return {};
  }
  // Names run servers.json.bad-<stamp>, then <stamp>-1 up to <stamp>-99 when earlier names in the
  // same second are taken.
  std::string base = std::string(kFileName) + ".bad-" + UTCStamp();
  for (int i = 0; i < 100; ++i) {
    fs::path bad = dir / (i == 0 ? base : base + "-" + std::to_string(i));
    // The link is a second name for the same file, so the later rename replaces only the
    // servers.json entry and the kept copy survives.
    if (::link(path.c_str(), bad.c_str()) == 0) return {};
    if (errno == EEXIST) continue;
    // No hard links here: fall back to a copy, which needs the file readable.
    if (!text) return Fail(text.error());
    Fd out(::open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      if (errno == EEXIST) continue;
      return Fail(ErrnoError("open", bad.string(), errno));
    }
    std::size_t off = 0;
    while (off < text->size()) {
      ssize_t n = ::write(out.get(), text->data() + off, text->size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", bad.string(), errno));
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0) return Fail(ErrnoError("sync", bad.string(), errno));
    return {};
  }
  // All 100 names were taken, so it fails with EEXIST.
  return Fail(ErrnoError("link", path.string(), EEXIST));
}

// WriteAtomically replaces path with text: a temporary file in the same
// folder, flushed to disk, renamed over the old one. A crash leaves either
// the old or the new file, never half of one.
Status WriteAtomically(const fs::path& dir, const fs::path& path, std::string_view text) {
  // The leading dot hides the temporary file. Keeping it in the same folder keeps the rename on
  // one file system.
  std::string tmpl = (dir / ("." + std::string(kFileName) + ".tmp-XXXXXX")).string();
  // mkostemp creates a unique file exclusively and fills in the X's in tmpl.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return Fail(ErrnoError("open", tmpl, errno));
  // Each failure path removes the temporary file before returning.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError(op, tmpl, err));
  };
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // close is checked because write errors can show up there. release() stops Fd's destructor from
  // closing the descriptor a second time.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError("rename", path.string(), err));
  }
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If the folder cannot be opened or synced, the write is still reported as done.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

// FolderLock holds an exclusive flock on the configuration folder, shared by
// every process that changes servers.json (the desktop program and the CLI).
class FolderLock {
 public:
  // Blocks until the lock is free, retrying when a signal interrupts the wait. The descriptor is
  // closed if locking fails.
  static Result<FolderLock> Take(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", dir.string(), errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("flock", dir.string(), err));
    }
    return FolderLock(fd);
  }
  // The moved-from lock is set to -1, so only the new owner closes the descriptor and releases the
  // flock.
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

nlohmann::json ProfileJSON(const ServerProfile& p) {
  return nlohmann::json{{"label", p.Label}, {"addr", p.Addr}, {"fingerprint", p.Fingerprint}};
}

// No list gives "null" and an empty list gives "[]". Otherwise it writes two-space indented
// objects with keys in the fixed order label, addr, fingerprint, and a comma after every object
// but the last.
std::string EncodeServers(const ServerList& list) {
  if (!list) return "null";
  if (list->empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list->size(); ++i) {
    const ServerProfile& p = (*list)[i];
    out += "  {\n    \"label\": ";
    AppendJSONString(out, p.Label);
    out += ",\n    \"addr\": ";
    AppendJSONString(out, p.Addr);
    out += ",\n    \"fingerprint\": ";
    AppendJSONString(out, p.Fingerprint);
    out += "\n  }";
    if (i + 1 < list->size()) out += ",";
    out += "\n";
  }
  out += "]";
  return out;
}

ServerList DecodeServers(std::string_view text) {
  // Keys that differ only in case, such as "Label" and "label", are separate entries. They are
  // visited in file order, so the later one wins.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<ServerProfile> list;
  list.reserve(doc.size());
  for (const auto& item : doc) {
    ServerProfile p;
    // An element that isn't an object still takes its place, with empty fields.
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        // A value that is not a string is ignored, and its field stays empty.
        if (!value.is_string()) continue;
        if (EqualFoldASCII(key, "label")) {
          p.Label = value.get<std::string>();
        } else if (EqualFoldASCII(key, "addr")) {
          p.Addr = value.get<std::string>();
        } else if (EqualFoldASCII(key, "fingerprint")) {
          p.Fingerprint = value.get<std::string>();
        }
      }
    }
    list.push_back(std::move(p));
  }
  return list;
}

ServerStore::ServerStore() = default;
ServerStore::ServerStore(fs::path dir) : fixed_dir_(std::move(dir)) {}

// A folder given at construction replaces the XDG lookup. Either way the folder is created if
// missing, on every call.
Result<fs::path> ServerStore::configDir() const {
  fs::path dir;
  if (fixed_dir_) {
    dir = *fixed_dir_;
  } else {
    auto home = UserConfigHome();
    if (!home) return Fail(home.error());
    dir = *home / kFolderName;
  }
  if (auto s = MakeDirs(dir); !s) return Fail(s.error());
  return dir;
}

Result<fs::path> ServerStore::serversPath() const {
  auto dir = configDir();
  if (!dir) return dir;
  return *dir / kFileName;
}

// Every failure becomes nullopt, so callers cannot tell a missing file from a broken one.
ServerList ServerStore::readServers() const {
  auto path = serversPath();
  if (!path) return std::nullopt;
  auto text = ReadWholeFile(*path);
  if (!text) return std::nullopt;
  return DecodeServers(*text);
}

std::vector<ServerProfile> ServerStore::loadServers() const {
  ServerList list = readServers();
  if (!list) return {};
  return std::move(*list);
}

// Returns the first profile whose addr equals the argument exactly, with case respected.
std::optional<ServerProfile> ServerStore::findServer(std::string_view addr) const {
  for (auto& p : loadServers()) {
    if (p.Addr == addr) return std::move(p);
  }
  return std::nullopt;
}

// Expects the caller to hold both mu_ and the folder lock. It preserves an unreadable file before
// replacing it.
Status ServerStore::writeLocked(const fs::path& dir, const ServerList& list) {
  fs::path path = dir / kFileName;
  if (auto s = KeepUnreadable(dir, path); !s) return s;
  return WriteAtomically(dir, path, EncodeServers(list));
}

Status ServerStore::saveServers(const ServerList& list) {
  // mu_ is taken before the flock, in the same order as changeServers.
  std::lock_guard lock(mu_);
  auto dir = configDir();
  if (!dir) return Fail(dir.error());
  auto held = FolderLock::Take(*dir);
  if (!held) return Fail(held.error());
  return writeLocked(*dir, list);
}

Status ServerStore::changeServers(const std::function<void(ServerList&)>& change) {
  std::lock_guard lock(mu_);
  auto dir = configDir();
  if (!dir) return Fail(dir.error());
  auto held = FolderLock::Take(*dir);
  if (!held) return Fail(held.error());
  // Read after the lock is held, so no other writer can change the file between this read and the
  // write. A missing or broken file reaches change as nullopt.
  ServerList list = readServers();
  change(list);
  return writeLocked(*dir, list);
}

}  // namespace pb::app
