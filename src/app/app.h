// App: the one object the page calls and the one source of its events.
// It runs transfers under cancellable tokens, keeps the saved servers and
// their keys, and holds the pending deep link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/credential_store.h"
#include "app/deep_link.h"
#include "app/server_store.h"
#include "app/shell.h"
#include "client/get.h"
#include "client/link.h"
#include "client/send.h"
#include "client/transfer_stats.h"
#include "common/error.h"
#include "wire/messages.h"

namespace pb::app {

struct DownloadResult {
  int Files = 0;
  std::int64_t Bytes = 0;
  std::string Dir;
  bool operator==(const DownloadResult&) const = default;
};

// The page's form: {"files", "bytes", "dir"}.
nlohmann::json DownloadResultJSON(const DownloadResult& r);

// The page's form of the statistics record: {"phase", "streams", "round",
// "chunksDone", "chunksTotal", "reRequested"}.
nlohmann::json StatsJSON(const client::TransferStats& s);

// TransferClient: the transfer operations App runs. The real ones come from
// DefaultTransferClient(); tests can put others in their place.
struct TransferClient {
  std::function<Result<wire::Receipt>(std::stop_token, const std::vector<std::string>&,
                                      client::SendOptions)>
      send;
  std::function<Result<client::GetResult>(std::stop_token, client::GetOptions)> get;
  std::function<Result<client::ParsedLink>(std::string_view)> parse_link;
  std::function<Result<std::string>(std::stop_token, std::string_view)> server_fingerprint;
  // Defaults to validateKey (key_check.h).
  std::function<Status(std::string_view, std::string_view, std::string_view)> validate_key;
};

// The transfer client of src/client and src/quic.
TransferClient DefaultTransferClient();

struct AppDeps {
  TransferClient client;
  std::shared_ptr<CredentialStore> keys;
  std::shared_ptr<ServerStore> servers;
};

// Names of the fourteen methods the page may call through App::Call.
std::span<const std::string_view> BoundMethods();

class App {
 public:
  explicit App(AppDeps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // startup keeps the shell (which must outlive App) and hands the first
  // launch argument that is a deep link to HandleURL. launch_args excludes
  // the program's own path.
  void startup(Shell* shell, std::span<const std::string> launch_args);

  // OnSecondInstance is the single-instance handler: a second launch's
  // arguments (without its program path); the working directory is unused.
  void OnSecondInstance(std::span<const std::string> args, std::string_view working_dir);

  // Call runs a bound method by name with the page's JSON arguments (an
  // array) and gives its JSON result or its error; the window layer binds this.
  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args);

  // The bound methods.
  Result<std::string> Send(std::string_view server, std::string_view password,
                           const std::vector<std::string>& files);
  Result<DownloadResult> Download(std::string_view link, std::string_view password,
                                  std::string_view dest, std::int64_t connections,
                                  std::string_view pin, std::string_view ticket);
  void Cancel();
  std::vector<ServerProfile> ListServers();
  Result<std::string> Fetch(std::string_view addr);
  Status AddServer(std::string_view name, std::string_view addr, std::string_view fingerprint,
                   std::string_view api_key);
  Status RemoveServer(std::string_view addr);
  void HandleURL(std::string_view url);
  DeepLink TakePendingDeepLink();
  Result<std::vector<std::string>> PickFiles();
  Result<std::string> PickDir();
  Status OpenFolder(std::string_view path);
  void OpenInBrowser(std::string_view url);
  std::string DefaultDownloadDir();

  // Transfer control, not reachable from the page. beginTransfer cancels the
  // transfer still running and installs a new token; endTransfer releases
  // that token, and leaves a newer transfer's token alone.
  struct Transfer {
    std::stop_token token;
    std::uint64_t id = 0;
  };
  Transfer beginTransfer();
  void endTransfer(std::uint64_t id);
  void emitStats(const client::TransferStats& s);

 private:
  void emit(std::string_view name, const nlohmann::json& value);
  std::stop_token appToken();

  AppDeps deps_;
  // ctx: set once by startup; read by emitters on the client's threads.
  std::atomic<Shell*> ctx_{nullptr};

  std::mutex mu_;  // guards cancel_ and cancel_id_
  std::function<void()> cancel_;
  std::uint64_t cancel_id_ = 0;
  std::uint64_t next_id_ = 0;

  std::mutex pending_mu_;  // guards the pending deep link
  std::string pending_link_;
  std::string pending_pin_;
  std::string pending_ticket_;
};

// NewApp gives an App with the real transfer client, the system credential
// store and servers.json in the user's configuration folder.
std::unique_ptr<App> NewApp();
// NewApp with other parts, for tests and the CLI.
std::unique_ptr<App> NewApp(AppDeps deps);

}  // namespace pb::app
