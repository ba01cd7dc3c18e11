/*
 * Stores API keys, or upload link tokens, as SHA-256 hex entries in a JSON file under the data
 * folder. Create and Check re-read the whole file on each call, so keys written by another
 * KeyStore on the same folder are seen at once. A missing or malformed file counts as an empty
 * list, and both methods lock mu_ around their file access.
 */
#include "server/key_store.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {

namespace {

// Missing, unreadable, unparsable or wrong-shaped files all give an empty array; parse is called
// with exceptions off and yields a discarded value on bad text.
nlohmann::json LoadKeys(const std::string& path) {
  if (!FileExists(path)) return nlohmann::json::array();
  auto text = ReadWholeFile(path);
  if (!text) return nlohmann::json::array();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array()) {
    return nlohmann::json::array();
  }
  return j["keys"];
}

}  // namespace

// For example, data_dir "/srv/pb" gives "/srv/pb/keys.json".
KeyStore::KeyStore(std::string data_dir) : path_(std::move(data_dir) + "/keys.json") {}

KeyStore KeyStore::UploadLinks(std::string data_dir) {
  return KeyStore(std::move(data_dir) + "/upload_links.json", true);
}

Result<std::string> KeyStore::Create(bool forbidden) {
  std::lock_guard lock(mu_);
  // Link tokens are RandomToken()'s 32 characters; API keys are "pbk_" plus RandomToken(32), i.e.
  // 52 base32 characters (256 bits / 5, rounded up), 56 in all.
  std::string key = link_tokens_ ? RandomToken() : "pbk_" + RandomToken(32);
  // Because a malformed file loads as empty, the write below replaces it with a list holding only
  // the new entry.
  nlohmann::json keys = LoadKeys(path_);
  keys.push_back({{"sha256", Sha256Hex(key)},
                  {"forbidden", forbidden},
                  {"created", static_cast<std::int64_t>(std::time(nullptr))}});
  nlohmann::json doc = {{"keys", keys}};
  // The file is replaced whole with mode 0600; on failure the key is not returned, so no one
  // receives a key that was never stored.
  if (auto st = WriteFileAtomic(path_, doc.dump(2) + "\n", 0600); !st) return Fail(st.error());
  return key;
}

KeyCheck KeyStore::Check(std::string_view key) const {
  // An empty key is refused before any hashing or file access.
  if (key.empty()) return KeyCheck::kUnknown;
  std::string want = Sha256Hex(key);
  std::lock_guard lock(mu_);
  KeyCheck result = KeyCheck::kUnknown;
  for (const auto& k : LoadKeys(path_)) {
    if (!k.is_object() || !k.contains("sha256") || !k["sha256"].is_string()) continue;
    // Every entry is compared, in constant time, whatever matched before.
    if (ConstantTimeEqual(k["sha256"].get<std::string>(), want)) {
      // A missing or non-boolean "forbidden" counts as false, so the key is valid.
      bool forbidden =
          k.contains("forbidden") && k["forbidden"].is_boolean() && k["forbidden"].get<bool>();
      result = forbidden ? KeyCheck::kForbidden : KeyCheck::kValid;
    }
  }
  // If several entries share the hash, the last one read decides the result.
  return result;
}

}  // namespace pb::server
