// API keys: random high-entropy texts handed out once. Only their SHA-256 is
// kept, in data_dir/keys.json; the file is read again on every check so that
// keys made by `parcelbeacon-server key create` work on a running server.
#pragma once

#include <mutex>
#include <string>

#include "common/error.h"

namespace pb::server {

enum class KeyCheck { kUnknown, kValid, kForbidden };

class KeyStore {
 public:
  explicit KeyStore(std::string data_dir);
  // UploadLinks keeps the tokens of upload links the same way, in
  // data_dir/upload_links.json; its Create gives a bare link token.
  static KeyStore UploadLinks(std::string data_dir);
  // Create makes a new key, stores its hash and gives the key itself.
  Result<std::string> Create(bool forbidden = false);
  KeyCheck Check(std::string_view key) const;

 private:
  KeyStore(std::string path, bool link_tokens)
      : path_(std::move(path)), link_tokens_(link_tokens) {}
  std::string path_;
  bool link_tokens_ = false;
  mutable std::mutex mu_;
};

}  // namespace pb::server
