// CredentialStore: API keys in the system's secret store, one entry per
// saved server (service "parcelbeacon-desktop", account = server address).
// Keys never touch a file, a log or an event of this program.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::app {

inline constexpr char kCredentialService[] = "parcelbeacon-desktop";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Get fails when the entry is missing or the store can't be reached.
  virtual Result<std::string> Get(std::string_view account) = 0;
  // Set replaces an earlier secret of the same account.
  virtual Status Set(std::string_view account, std::string_view secret) = 0;
  // Delete fails when the entry is missing or the store can't be reached.
  virtual Status Delete(std::string_view account) = 0;
};

// NewSecretServiceStore talks to the desktop's Secret Service (gnome-keyring,
// KWallet...) through libsecret, in the default collection. Items carry the
// attributes "service" and "username", the generic form other tools use too.
std::unique_ptr<CredentialStore> NewSecretServiceStore(std::string service = kCredentialService);

// SecretServiceReachable says whether a Secret Service answers on the session
// bus (tests skip the real-store cases without one).
bool SecretServiceReachable();

// MemoryCredentialStore keeps secrets in memory: for tests and for a program
// that runs without a desktop session. fail_with makes every call fail with
// that text.
class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::string> Get(std::string_view account) override;
  Status Set(std::string_view account, std::string_view secret) override;
  Status Delete(std::string_view account) override;

  void FailWith(std::string message);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::string fail_with_;
};

}  // namespace pb::app
