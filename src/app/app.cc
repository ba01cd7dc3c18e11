/*
 * Serves the desktop page. Call checks a method name and a JSON array of arguments, runs the
 * matching App method and returns JSON or an error. Send and Download each open a cancellable
 * transfer: a new one cancels the previous one, and progress callbacks become events sent through
 * the Shell that startup stored. Server profiles and API keys come from stores in AppDeps, and the
 * constructor supplies defaults for any that are missing. Deep links wait under pending_mu_ until
 * the page takes them. Before startup, methods that need the Shell fail or do nothing.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/key_check.h"
#include "app/trim.h"

namespace pb::app {
namespace {

constexpr char kDash[] = "\xE2\x80\x94";  // em dash

// Each name here has a matching branch in Call, and the array size must equal the number of names.
constexpr std::array<std::string_view, 14> kBoundMethods = {
    "Send",      "Download",     "Cancel",        "ListServers",         "Fetch",
    "AddServer", "RemoveServer", "HandleURL",     "TakePendingDeepLink", "PickFiles",
    "PickDir",   "OpenFolder",   "OpenInBrowser", "DefaultDownloadDir",
};

// Connections of a download: 0 or less means the default of 4, at most 8.
int ClampConnections(std::int64_t n) {
  // For example, 0 or -5 gives 4, 12 gives 8, and 3 stays 3.
  if (n <= 0) return 4;
  if (n > 8) return 8;
  return static_cast<int>(n);
}

// Argument readers for Call: the page passes a JSON array.
Result<std::string> StringArg(std::string_view method, const nlohmann::json& args, std::size_t i) {
  // A missing argument and one of the wrong type give the same error, with arguments counted from
  // 1.
  if (i >= args.size() || !args[i].is_string()) {
    return Fail(std::string(method) + ": argument " + std::to_string(i + 1) + " must be a string");
  }
  return args[i].get<std::string>();
}

Result<std::int64_t> IntArg(std::string_view method, const nlohmann::json& args, std::size_t i) {
  if (i < args.size()) {
    const auto& v = args[i];
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // An unsigned value too large for int64 is capped at INT64_MAX instead of failing.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      // The page's numbers are doubles; a whole one in range is an integer.
      double d = v.get<double>();
      // The ±9e18 bound keeps the cast within int64. So 3.0 gives 3, while 3.5 and 1e19 fall
      // through to the error.
      if (d >= -9.0e18 && d <= 9.0e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
        return static_cast<std::int64_t>(d);
      }
    }
  }
  return Fail(std::string(method) + ": argument " + std::to_string(i + 1) + " must be an integer");
}

Result<std::vector<std::string>> StringListArg(std::string_view method, const nlohmann::json& args,
                                               std::size_t i) {
  auto bad = [&] {
    return Fail(std::string(method) + ": argument " + std::to_string(i + 1) +
                " must be a list of strings");
  };
  if (i >= args.size()) return bad();
  std::vector<std::string> out;
  if (args[i].is_null()) return out;  // an empty list may arrive as null
  if (!args[i].is_array()) return bad();
  for (const auto& v : args[i]) {
    if (!v.is_string()) return bad();
    out.push_back(v.get<std::string>());
  }
  return out;
}

template <class T>
Result<nlohmann::json> ToJSON(Result<T> r) {
  // The error is passed on unchanged; a success value goes through nlohmann's conversion for T.
  if (!r) return Fail(r.error());
  return nlohmann::json(*r);
}

// A successful Status becomes JSON null.
Result<nlohmann::json> ToJSON(Status s) {
  if (!s) return Fail(s.error());
  return nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json DownloadResultJSON(const DownloadResult& r) {
  return nlohmann::json{{"files", r.Files}, {"bytes", r.Bytes}, {"dir", r.Dir}};
}

nlohmann::json StatsJSON(const client::TransferStats& s) {
  return nlohmann::json{
      {"phase", s.Phase},           {"streams", s.Streams},         {"round", s.Round},
      {"chunksDone", s.ChunksDone}, {"chunksTotal", s.ChunksTotal}, {"reRequested", s.ReRequested}};
}

std::span<const std::string_view> BoundMethods() { return kBoundMethods; }

// Missing dependencies are filled in here, so the other methods use deps_ without checking for
// null.
App::App(AppDeps deps) : deps_(std::move(deps)) {
  if (!deps_.client.validate_key) deps_.client.validate_key = &validateKey;
  if (!deps_.servers) deps_.servers = std::make_shared<ServerStore>();
  if (!deps_.keys) deps_.keys = NewSecretServiceStore();
}

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

void App::emit(std::string_view name, const nlohmann::json& value) {
  // The acquire pairs with the release in startup, so a Shell seen here is fully set up; before
  // startup, events are dropped.
  Shell* shell = ctx_.load(std::memory_order_acquire);
  if (shell != nullptr) shell->EmitEvent(name, value);
}

std::stop_token App::appToken() {
  Shell* shell = ctx_.load(std::memory_order_acquire);
  return shell != nullptr ? shell->StopToken() : std::stop_token{};
}

void App::startup(Shell* shell, std::span<const std::string> launch_args) {
  ctx_.store(shell, std::memory_order_release);
  // A deep link on the command line is handled only after the Shell is stored, so its open-link
  // event can reach the page.
  if (auto url = FirstDeepLinkArg(launch_args)) HandleURL(*url);
}

void App::OnSecondInstance(std::span<const std::string> args, std::string_view /*working_dir*/) {
  if (auto url = FirstDeepLinkArg(args)) HandleURL(*url);
}

// --- transfer control ---

App::Transfer App::beginTransfer() {
  // The token's state is shared with the cancel function; a callback on the
  // application's token passes the end of the application on to it.
  struct State {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> on_app_stop;
  };
  // State is shared with the cancel function. The app-stop callback holds only a weak_ptr, so it
  // does not keep State alive after the transfer ends.
  auto state = std::make_shared<State>();
  std::stop_token parent = appToken();
  if (parent.stop_possible()) {
    std::weak_ptr<State> weak = state;
    // If the application's token has already stopped, std::stop_callback runs at once, so the
    // transfer starts already cancelled.
    state->on_app_stop.emplace(parent, std::function<void()>([weak] {
                                 if (auto s = weak.lock()) s->source.request_stop();
                               }));
  }
  Transfer t{state->source.get_token(), 0};
  std::lock_guard lock(mu_);
  // The previous transfer is cancelled under the same lock that installs the new one, so at most
  // one transfer can be cancelled by Cancel at a time.
  if (cancel_) cancel_();
  // Ids start at 1, so cancel_id_ == 0 means that no transfer is installed.
  t.id = ++next_id_;
  cancel_id_ = t.id;
  // Resetting on_app_stop deregisters the callback from the application's token. The function may
  // run twice, through Cancel and then endTransfer, which is harmless because request_stop does
  // nothing the second time.
  cancel_ = [state]() mutable {
    if (!state) return;
    state->source.request_stop();
    state->on_app_stop.reset();
  };
  return t;
}

void App::endTransfer(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // A transfer that was replaced was cancelled by beginTransfer already; the
  // function installed now belongs to the newer one and must stay.
  if (!cancel_ || cancel_id_ != id) return;
  // Running cancel_ at the end also drops the app-stop callback; the transfer's token is no longer
  // read after this.
  cancel_();
  cancel_ = nullptr;
  cancel_id_ = 0;
}

void App::Cancel() {
  std::lock_guard lock(mu_);
  // cancel_ stays installed, so endTransfer can still find it by id and clear it.
  if (cancel_) cancel_();
}

void App::emitStats(const client::TransferStats& s) { emit("xfer-stats", StatsJSON(s)); }

// --- transfers ---

Result<std::string> App::Send(std::string_view server, std::string_view password,
                              const std::vector<std::string>& files) {
  // The trimmed address is the key for both the profile lookup and the keychain.
  std::string addr = TrimSpace(server);
  if (addr.empty()) return Fail("choose a server first");
  if (files.empty()) return Fail("no files selected");
  auto profile = deps_.servers->findServer(addr);
  if (!profile) return Fail(Quote(addr) + " isn't set up " + kDash + " add it first");
  auto key = deps_.keys->Get(addr);
  if (!key || key->empty()) {
    return Fail("no saved API key for " + Quote(addr) + " " + kDash +
                " remove and re-add the server");
  }

  client::SendOptions opts;
  opts.Server = addr;
  opts.APIKey = std::move(*key);
  opts.Password = std::string(password);
  // The upload is pinned to the fingerprint saved with the profile.
  opts.PinSHA256 = profile->Fingerprint;
  opts.HashProgress = [this](std::int64_t n) { emit("hash-progress", n); };
  opts.SendProgress = [this](std::int64_t sent, std::int64_t total) {
    emit("send-progress", nlohmann::json{{"sent", sent}, {"total", total}});
  };
  opts.Stats = [this](const client::TransferStats& s) { emitStats(s); };

  Transfer t = beginTransfer();
  auto receipt = deps_.client.send(t.token, files, std::move(opts));
  // This must be read before endTransfer, because endTransfer itself requests a stop on the token;
  // read afterwards, every failure would look like a cancellation.
  bool canceled = t.token.stop_requested();
  endTransfer(t.id);
  if (!receipt) {
    if (canceled) return Fail(CanceledError());
    return Fail(receipt.error());
  }
  return receipt->Link;
}

Result<DownloadResult> App::Download(std::string_view link, std::string_view password,
                                     std::string_view dest, std::int64_t connections,
                                     std::string_view pin, std::string_view ticket) {
  if (link.empty()) return Fail("paste a share link first");
  int conns = ClampConnections(connections);
  // An empty dest means the default, usually $HOME/Downloads.
  std::string dir = dest.empty() ? DefaultDownloadDir() : std::string(dest);
  auto parsed = deps_.client.parse_link(link);
  if (!parsed) return Fail(parsed.error());
  // A pin passed in takes priority. Otherwise the saved fingerprint for the link's address is
  // used, or no pin if no profile matches.
  std::string chosen_pin = TrimSpace(pin);
  if (chosen_pin.empty()) {
    if (auto profile = deps_.servers->findServer(parsed->Addr)) {
      chosen_pin = profile->Fingerprint;
    }
  }

  client::GetOptions opts;
  opts.Link = std::string(link);
  opts.Password = std::string(password);
  opts.RecipientTicket = std::string(ticket);
  opts.DestDir = dir;
  opts.PinSHA256 = chosen_pin;
  opts.Connections = conns;
  opts.Progress = [this](std::int64_t got, std::int64_t total) {
    emit("get-progress", nlohmann::json{{"got", got}, {"total", total}});
  };
  opts.Stats = [this](const client::TransferStats& s) { emitStats(s); };

  Transfer t = beginTransfer();
  auto result = deps_.client.get(t.token, std::move(opts));
  bool canceled = t.token.stop_requested();
  endTransfer(t.id);
  if (!result) {
    if (canceled) return Fail(CanceledError());
    return Fail(result.error());
  }
  // The folder actually used is returned, so the page can open it even when dest was empty.
  return DownloadResult{result->Files, result->Bytes, dir};
}

// --- servers ---

std::vector<ServerProfile> App::ListServers() { return deps_.servers->loadServers(); }

Result<std::string> App::Fetch(std::string_view addr) {
  std::string a = TrimSpace(addr);
  if (a.empty()) return Fail("enter the server (host:port) first");
  // This runs on the application's token, not a transfer's, so Cancel does not stop it; only the
  // end of the application does.
  return deps_.client.server_fingerprint(appToken(), a);
}

Status App::AddServer(std::string_view name, std::string_view addr, std::string_view fingerprint,
                      std::string_view api_key) {
  std::string n = TrimSpace(name);
  std::string a = TrimSpace(addr);
  std::string fp = TrimSpace(fingerprint);
  std::string key = TrimSpace(api_key);
  if (n.empty() || a.empty() || fp.empty() || key.empty()) {
    return Fail("name, server, fingerprint and API key are all required");
  }
  // The key is checked against the server before anything is saved; on failure the store and the
  // keychain are left untouched.
  if (auto ok = deps_.client.validate_key(a, fp, key); !ok) return ok;

  // A profile with the same address is updated in place rather than added twice; a null list is
  // created first.
  auto saved = deps_.servers->changeServers([&](ServerList& list) {
    if (!list) list.emplace();
    for (auto& p : *list) {
      if (p.Addr == a) {
        p.Label = n;
        p.Fingerprint = fp;
        return;
      }
    }
    list->push_back(ServerProfile{n, a, fp});
  });
  if (!saved) return saved;
  // The profile is saved before the key, so a keychain failure leaves the profile saved, and the
  // error message says so.
  if (auto stored = deps_.keys->Set(a, key); !stored) {
    return Wrapped("server saved, but the key couldn't be stored in the system keychain",
                   stored.error());
  }
  return {};
}

Status App::RemoveServer(std::string_view addr) {
  auto saved = deps_.servers->changeServers([&](ServerList& list) {
    if (!list) return;
    // Removes every profile whose address equals addr exactly as given.
    std::erase_if(*list, [&](const ServerProfile& p) { return p.Addr == addr; });
  });
  if (!saved) return saved;
  (void)deps_.keys->Delete(addr);  // a missing entry is no failure here
  return {};
}

// --- deep links ---

void App::HandleURL(std::string_view url) {
  auto link = ParseDeepLink(url);
  // URLs that fail to parse are ignored without any event.
  if (!link) return;
  {
    std::lock_guard lock(pending_mu_);
    // A newer link replaces any the page has not taken yet.
    pending_link_ = link->Link;
    pending_pin_ = link->Pin;
    pending_ticket_ = link->Ticket;
  }
  // The event is sent after the lock is released, carrying the same link that was stored.
  emit("open-link", DeepLinkJSON(*link));
}

DeepLink App::TakePendingDeepLink() {
  std::lock_guard lock(pending_mu_);
  // Moved-from strings have unspecified contents, so they are cleared below; a second call returns
  // empty fields.
  DeepLink out{std::move(pending_link_), std::move(pending_pin_), std::move(pending_ticket_)};
  pending_link_.clear();
  pending_pin_.clear();
  pending_ticket_.clear();
  return out;
}

// --- dialogs and shell actions ---

Result<std::vector<std::string>> App::PickFiles() {
  Shell* shell = ctx_.load(std::memory_order_acquire);
  if (shell == nullptr) return Fail("the window isn't ready");
  return shell->OpenFilesDialog("Choose files to send");
}

Result<std::string> App::PickDir() {
  Shell* shell = ctx_.load(std::memory_order_acquire);
  if (shell == nullptr) return Fail("the window isn't ready");
  return shell->OpenFolderDialog("Choose a download folder");
}

Status App::OpenFolder(std::string_view path) {
  if (path.empty()) return Fail("no folder to open");
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return Wrapped("folder not found", ErrnoError("stat", p, errno));
  }
  Shell* shell = ctx_.load(std::memory_order_acquire);
  if (shell == nullptr) return Fail("the window isn't ready");
  return shell->OpenFileManager(p);
}

void App::OpenInBrowser(std::string_view url) {
  Shell* shell = ctx_.load(std::memory_order_acquire);
  if (shell != nullptr) shell->OpenURL(url);
}

std::string App::DefaultDownloadDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the current directory.
  if (home == nullptr || *home == '\0') return ".";
  // lexically_normal drops a trailing slash: HOME=/home/u/ gives /home/u/Downloads.
  std::string out = (std::filesystem::path(home) / "Downloads").lexically_normal().string();
  return out;
}

// --- the page's entry point ---

Result<nlohmann::json> App::Call(std::string_view method, const nlohmann::json& raw_args) {
  // Arguments that are not an array are treated as empty, so each required argument then fails
  // with its own message.
  const nlohmann::json args = raw_args.is_array() ? raw_args : nlohmann::json::array();
  if (method == "Send") {
    auto server = StringArg(method, args, 0);
    if (!server) return Fail(server.error());
    auto password = StringArg(method, args, 1);
    if (!password) return Fail(password.error());
    auto files = StringListArg(method, args, 2);
    if (!files) return Fail(files.error());
    return ToJSON(Send(*server, *password, *files));
  }
  if (method == "Download") {
    // Download's order is link, password, dest, connections (index 3), pin, ticket. The string
    // arguments are checked first, and the first failure is reported.
    std::array<Result<std::string>, 5> s = {StringArg(method, args, 0), StringArg(method, args, 1),
                                            StringArg(method, args, 2), StringArg(method, args, 4),
                                            StringArg(method, args, 5)};
    for (auto& r : s) {
      if (!r) return Fail(r.error());
    }
    // Connections must be an integer, but any value is accepted here; Download clamps it.
    auto conns = IntArg(method, args, 3);
    if (!conns) return Fail(conns.error());
    auto r = Download(*s[0], *s[1], *s[2], *conns, *s[3], *s[4]);
    if (!r) return Fail(r.error());
    return DownloadResultJSON(*r);
  }
  if (method == "Cancel") {
    Cancel();
    return nlohmann::json(nullptr);
  }
  if (method == "ListServers") {
    nlohmann::json out = nlohmann::json::array();
    // Each profile goes through ProfileJSON in the order the store returns it.
    for (const auto& p : ListServers()) out.push_back(ProfileJSON(p));
    return out;
  }
  if (method == "Fetch") {
    auto addr = StringArg(method, args, 0);
    if (!addr) return Fail(addr.error());
    return ToJSON(Fetch(*addr));
  }
  if (method == "AddServer") {
    std::array<Result<std::string>, 4> s = {StringArg(method, args, 0), StringArg(method, args, 1),
                                            StringArg(method, args, 2), StringArg(method, args, 3)};
    for (auto& r : s) {
      if (!r) return Fail(r.error());
    }
    return ToJSON(AddServer(*s[0], *s[1], *s[2], *s[3]));
  }
  if (method == "RemoveServer") {
    auto addr = StringArg(method, args, 0);
    if (!addr) return Fail(addr.error());
    return ToJSON(RemoveServer(*addr));
  }
  if (method == "HandleURL") {
    auto url = StringArg(method, args, 0);
    if (!url) return Fail(url.error());
    HandleURL(*url);
    return nlohmann::json(nullptr);
  }
  if (method == "TakePendingDeepLink") return DeepLinkJSON(TakePendingDeepLink());
  if (method == "PickFiles") return ToJSON(PickFiles());
  if (method == "PickDir") return ToJSON(PickDir());
  if (method == "OpenFolder") {
    auto path = StringArg(method, args, 0);
    if (!path) return Fail(path.error());
    return ToJSON(OpenFolder(*path));
  }
  if (method == "OpenInBrowser") {
    auto url = StringArg(method, args, 0);
    if (!url) return Fail(url.error());
    OpenInBrowser(*url);
    return nlohmann::json(nullptr);
  }
  if (method == "DefaultDownloadDir") return nlohmann::json(DefaultDownloadDir());
  // Any name without a branch above, including a wrong letter case, ends here.
  return Fail("no such method: " + std::string(method));
}

}  // namespace pb::app
