// ServerStore: the saved servers (label, address, pinned fingerprint) in
// servers.json under the user's configuration folder. API keys never go here;
// they live in the credential store.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pb::app {

struct ServerProfile {
  std::string Label;
  std::string Addr;         // host:port as the user typed it (trimmed); the identity
  std::string Fingerprint;  // SHA-256 of the leaf certificate, 64 hex digits
  bool operator==(const ServerProfile&) const = default;
};

// The page's form: {"label", "addr", "fingerprint"}.
nlohmann::json ProfileJSON(const ServerProfile& p);

// ServerList is what servers.json holds; nullopt means that no list could be
// read (no file, or one that doesn't parse), which is written back as null.
using ServerList = std::optional<std::vector<ServerProfile>>;

// EncodeServers gives the file's exact bytes: two-space indent, keys in the
// order label/addr/fingerprint, <, > and & escaped, no final newline.
std::string EncodeServers(const ServerList& list);

// DecodeServers is the tolerant reader: any JSON array of objects, other keys
// ignored, key names matched without regard to case, a field of the wrong JSON
// type left empty. Anything that isn't an array reads as nullopt.
ServerList DecodeServers(std::string_view text);

// ServerStore reads servers.json afresh for every operation. Changes are
// serialised: a mutex for this process's threads and an flock on the folder
// for other processes (the CLI). Files are replaced atomically, and a file
// that can't be parsed is kept as servers.json.bad-<time> before the first
// change overwrites it.
class ServerStore {
 public:
  // servers.json in "parcelbeacon-desktop" under $XDG_CONFIG_HOME, or
  // $HOME/.config when that is unset.
  ServerStore();
  // servers.json directly in dir (created 0700 when missing).
  explicit ServerStore(std::filesystem::path dir);

  // configDir creates the folder (and missing parents) with mode 0700.
  Result<std::filesystem::path> configDir() const;
  Result<std::filesystem::path> serversPath() const;

  // loadServers never fails: a missing, unreadable or unparsable file reads
  // as an empty list.
  std::vector<ServerProfile> loadServers() const;
  // readServers is loadServers keeping the difference between "no list" and
  // "an empty list".
  ServerList readServers() const;
  // findServer gives the first profile whose Addr equals addr byte for byte.
  std::optional<ServerProfile> findServer(std::string_view addr) const;

  // saveServers replaces the file with list (mode 0600).
  Status saveServers(const ServerList& list);
  // changeServers reads the list, lets change modify it and writes it back,
  // all under the store's locks so overlapping changes don't lose each other.
  Status changeServers(const std::function<void(ServerList&)>& change);

 private:
  Status writeLocked(const std::filesystem::path& dir, const ServerList& list);

  std::optional<std::filesystem::path> fixed_dir_;
  std::mutex mu_;
};

}  // namespace pb::app
