/*
 * Implements the credential stores: a Secret Service backend that keeps each secret as a libsecret
 * generic password keyed by the attributes service and username, and an in-memory map with
 * injectable failure. Every Secret Service call goes through the shared schema, passes attributes
 * as name/value pairs ending in nullptr, and turns a GError into an Error through TakeGError. Both
 * stores report a missing entry with the same kNotFound text, and each serializes its calls with
 * its own mutex.
 */
#include "app/credential_store.h"

#include <libsecret/secret.h>

namespace pb::app {
namespace {

// Shared by both stores, so a missing entry gives the same message whichever backend runs.
constexpr char kNotFound[] = "secret not found in keyring";

// The schema of generic passwords; the name isn't matched so that entries
// written by other tools under the same attributes are found too.
const SecretSchema* GenericSchema() {
  // The attribute list ends at the entry with a null name and the remaining fields are zeroed; the
  // static is built once and shared by every lookup, store and clear.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of err and frees it after copying its message; a null error or a null message
// yields the generic text.
Error TakeGError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "keyring error";
  if (err != nullptr) g_error_free(err);
  return Error(std::move(text));
}

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  // The attribute values must be NUL-terminated, hence the copy of account.
  Result<std::string> Get(std::string_view account) override {
    std::lock_guard lock(mu_);
    std::string acct(account);
    GError* err = nullptr;
    gchar* secret =
        secret_password_lookup_sync(GenericSchema(), nullptr, &err, "service", service_.c_str(),
                                    "username", acct.c_str(), nullptr);
    if (err != nullptr) return Fail(TakeGError(err));
    // No error but a null result means no item matched, which is reported as kNotFound rather than
    // as a keyring failure.
    if (secret == nullptr) return Fail(kNotFound);
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return out;
  }

  Status Set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    std::string acct(account);
    std::string pass(secret);
    // The label is only what keyring tools display; items are matched by the two attributes, so
    // storing again under the same service and username replaces the secret.
    std::string label = "Password for '" + acct + "' on '" + service_ + "'";
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(GenericSchema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), pass.c_str(), nullptr, &err, "service",
                                             service_.c_str(), "username", acct.c_str(), nullptr);
    // The local copy of the secret is zeroed whether or not the store succeeded.
    std::fill(pass.begin(), pass.end(), '\0');
    if (err != nullptr) return Fail(TakeGError(err));
    if (!ok) return Fail("keyring refused to store the secret");
    return {};
  }

  Status Delete(std::string_view account) override {
    std::lock_guard lock(mu_);
    std::string acct(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(GenericSchema(), nullptr, &err, "service", service_.c_str(),
                                   "username", acct.c_str(), nullptr);
    if (err != nullptr) return Fail(TakeGError(err));
    // False without an error means nothing matched, so deleting an absent account fails with
    // kNotFound.
    if (!removed) return Fail(kNotFound);
    return {};
  }

 private:
  std::string service_;
  // libsecret's synchronous calls share one D-Bus connection; one at a time.
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<CredentialStore> NewSecretServiceStore(std::string service) {
  return std::make_unique<SecretServiceStore>(std::move(service));
}

bool SecretServiceReachable() {
  GError* err = nullptr;
  // SECRET_SERVICE_NONE only connects, opening no session and loading no collections; the error
  // text is dropped because only reachability matters.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (err != nullptr) g_error_free(err);
  if (svc == nullptr) return false;
  g_object_unref(svc);
  return true;
}

Result<std::string> MemoryCredentialStore::Get(std::string_view account) {
  std::lock_guard lock(mu_);
  // An empty fail_with_ means no injected failure; once FailWith sets text, every call returns it
  // until FailWith gets an empty string.
  if (!fail_with_.empty()) return Fail(fail_with_);
  auto it = secrets_.find(account);
  if (it == secrets_.end()) return Fail(kNotFound);
  return it->second;
}

Status MemoryCredentialStore::Set(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (!fail_with_.empty()) return Fail(fail_with_);
  // Set("a","1") then Set("a","2") leaves one entry holding "2", as with the keyring.
  secrets_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

Status MemoryCredentialStore::Delete(std::string_view account) {
  std::lock_guard lock(mu_);
  if (!fail_with_.empty()) return Fail(fail_with_);
  auto it = secrets_.find(account);
  if (it == secrets_.end()) return Fail(kNotFound);
  secrets_.erase(it);
  return {};
}

void MemoryCredentialStore::FailWith(std::string message) {
  std::lock_guard lock(mu_);
  fail_with_ = std::move(message);
}

// Ignores fail_with_, so it still answers while failure is injected.
std::size_t MemoryCredentialStore::Size() const {
  std::lock_guard lock(mu_);
  return secrets_.size();
}

}  // namespace pb::app
