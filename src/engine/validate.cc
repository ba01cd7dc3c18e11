/*
 * Checks a manifest before its paths are used. ValidatePath applies whole-path byte rules, then
 * the NFC check, then the per-segment rules to each slash-separated piece. Validate checks the
 * transfer id and that the file list is not empty. For each entry in order, it checks the path,
 * uniqueness, size, chunk hash count and hash lengths, and returns the first failure. PathSet
 * stores only entry indices and reads paths through a reference to the manifest's file list, so
 * that list must outlive the set and stay unchanged while it is used.
 */
#include "engine/validate.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "engine/nfc.h"
#include "engine/ulid.h"

namespace pb::engine {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool IsReserved(std::string_view segment) {
  // The stem stops at the first dot, so "con.txt" and "Com1.tar.gz" are reserved while "con1",
  // "lpt10" and "con-x" are not. Only stems of 3 or 4 characters can match, so longer ones skip
  // the case fold.
  std::string_view stem = segment.substr(0, segment.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string lower(stem);
  for (char& c : lower) {
    // Only ASCII letters are folded; any other byte stays as it is and cannot match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view name : kReservedNames) {
    if (lower == name) return true;
  }
  return false;
}

Status ValidateSegment(std::string_view seg) {
  if (seg.empty()) return Fail("empty path segment");
  if (seg == "." || seg == "..") return Fail("path traversal segment " + Quote(seg));
  // This comes before the reserved-name and colon checks, so "..." reports the trailing dot.
  // Because it comes before the colon check, "aux.a:b" reports the reserved name rather than the
  // colon.
  if (seg.back() == '.' || seg.back() == ' ') {
    return Fail("segment " + Quote(seg) + " ends with dot or space");
  }
  if (IsReserved(seg)) return Fail("reserved name " + Quote(seg));
  if (seg.find(':') != std::string_view::npos) {
    return Fail("segment " + Quote(seg) + " contains colon");
  }
  return {};
}

// PathSet remembers the paths seen so far. Open addressing over (hash, index)
// pairs keeps each insert to about one cache miss, which matters for
// manifests of 100,000 files and more.
class PathSet {
 public:
  PathSet(const std::vector<FileEntry>& files, std::size_t n) : files_(files) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty});
  }
  // Insert gives false when an earlier entry has the same path.
  bool Insert(std::size_t index) {
    std::string_view path = files_[index].Path;
    std::size_t h = std::hash<std::string_view>{}(path);
    std::size_t mask = slots_.size() - 1;
    // Linear probing ends only at an empty slot or a match. This needs no more than n inserts,
    // which Validate keeps by inserting each index once.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = Slot{h, index};
        return true;
      }
      // Comparing the stored hash first skips most string comparisons on collisions. Paths match
      // byte for byte, so "A" and "a" differ.
      if (s.hash == h && files_[s.index].Path == path) return false;
    }
  }

 private:
  // SIZE_MAX can never be a real index into the file list, so it marks a free slot.
  static constexpr std::size_t kEmpty = SIZE_MAX;
  struct Slot {
    std::size_t hash;
    std::size_t index;
  };
  const std::vector<FileEntry>& files_;
  std::vector<Slot> slots_;
};

}  // namespace

Status ValidatePath(std::string_view path) {
  if (path.empty()) return Fail("empty path");
  // Length comes first, so 4097 bytes of anything reports only "path too long".
  if (path.size() > kMaxPathLen) return Fail("path too long");
  if (path.find('\0') != std::string_view::npos) return Fail("path contains NUL");
  if (path.find('\\') != std::string_view::npos) return Fail("path contains backslash");
  if (path.front() == '/') return Fail("absolute path");
  // Text that is not UTF-8 has no NFC form; it is refused here as well.
  auto nfc = ToNFC(path);
  if (!nfc || *nfc != path) return Fail("path not NFC-normalized");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (auto st = ValidateSegment(seg); !st) return st;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Status Validate(const Manifest& m) {
  // The id is checked before the file list, so an empty id with no files reports the id.
  if (!ParseTransferID(m.TransferID)) return Fail("invalid transfer id " + Quote(m.TransferID));
  if (m.Files.empty()) return Fail("manifest has no files");
  PathSet seen(m.Files, m.Files.size());
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const FileEntry& f = m.Files[i];
    if (auto st = ValidatePath(f.Path); !st) {
      // The message carries the entry's index, with the path rule's own error kept as the cause.
      return Wrapped("file " + std::to_string(i), st.error());
    }
    // Only paths that passed every rule are inserted, so duplicates are checked among valid paths
    // only.
    if (!seen.Insert(i)) return Fail("duplicate path " + Quote(f.Path));
    if (f.Size < 0) return Fail("file " + Quote(f.Path) + ": negative size");
    // An absent list counts as zero hashes, so a zero-size file passes with no list or an empty
    // one.
    std::size_t have = f.ChunkHashes ? f.ChunkHashes->size() : 0;
    std::size_t want = NumChunks(f.Size);
    if (have != want) {
      return Fail("file " + Quote(f.Path) + ": " + std::to_string(have) + " chunk hashes for " +
                  std::to_string(want) + " chunks");
    }
    // The file hash is checked before any chunk hash, and chunk hashes are scanned in order,
    // stopping at the first bad length.
    if (f.FileHash.size() != 32) {
      return Fail("file " + Quote(f.Path) + ": bad file hash length " +
                  std::to_string(f.FileHash.size()));
    }
    for (std::size_t c = 0; c < have; ++c) {
      const Digest& d = (*f.ChunkHashes)[c];
      if (d.size() != 32) {
        return Fail("file " + Quote(f.Path) + " chunk " + std::to_string(c) + ": bad hash length " +
                    std::to_string(d.size()));
      }
    }
  }
  return {};
}

}  // namespace pb::engine
