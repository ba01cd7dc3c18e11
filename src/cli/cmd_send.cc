// parcelbeacon-cli send: upload files to a saved server and print the link.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "app/trim.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/saved_server.h"
#include "cli/session.h"

namespace pb::cli {

namespace {

// The third field of each FlagSpec marks whether the flag takes a value.
constexpr std::array kSendFlags = {
    FlagSpec{"server", 's', true}, FlagSpec{"password", 'p', true},   FlagSpec{"streams", 0, true},
    FlagSpec{"title", 0, true},    FlagSpec{"expiry-hours", 0, true}, FlagSpec{"json", 0, false},
    FlagSpec{"help", 'h', false},
};

}  // namespace

int RunSend(std::span<const std::string> argv) {
  auto args = ParseArgs(argv, kSendFlags);
  if (!args) return UsageError("send", args.error().message());
  if (args->Has("help")) {
    std::fputs(SendHelp().data(), stdout);
    return kExitOK;
  }
  if (args->positional.empty()) return UsageError("send", "no files or folders given");
  auto server_arg = args->Value("server");
  // Refuses both a missing --server and one that is only spaces.
  if (!server_arg || app::TrimSpace(*server_arg).empty()) {
    return UsageError("send", "--server NAME|HOST:PORT is required");
  }
  auto streams = args->Int("streams", 1, 32);
  if (!streams) return UsageError("send", streams.error().message());
  // The upper bound is 0xFFFFFFFF, the largest uint32, so the cast below cannot lose bits.
  auto expiry = args->Int("expiry-hours", 0, 0xFFFFFFFFLL);
  if (!expiry) return UsageError("send", expiry.error().message());

  SendExtras extras;
  extras.title = args->Value("title").value_or("");
  // An absent flag becomes 0 in extras, for both expiry and streams.
  extras.expiry_hours = static_cast<std::uint32_t>(expiry->value_or(0));
  extras.streams = static_cast<int>(streams->value_or(0));
  auto session = Session::Start(args->Has("json"), true, extras);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  Session& s = **session;

  // Resolves the --server argument, a name or an address, against the saved profiles.
  auto addr = ServerAddressFor(s.app().ListServers(), *server_arg);
  if (!addr) return UsageError("send", addr.error());

  std::string password = args->Value("password").value_or("");
  // A password of "-" means it is read as a secret from standard input.
  if (password == "-") {
    auto typed = ReadSecret(STDIN_FILENO, "Password for the recipients: ", s.token());
    if (!typed) return s.Failed(Error::Wrap("reading the password", typed.error()));
    password = *typed;
  }

  // Absolute paths, as the window's file picker gives them.
  std::vector<std::string> paths;
  for (const auto& p : args->positional) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    // If absolute() fails, the path goes on exactly as typed.
    paths.push_back(ec ? p : abs.string());
  }

  auto link = s.app().Send(*addr, password, paths);
  if (!link) return s.Failed(link.error());
  s.FinishProgress();
  auto receipt = s.lastReceipt();
  // Having no receipt counts as not verified.
  const bool ok = receipt && receipt->OK;
  if (JsonEvents* json = s.json()) {
    json->Emit("result",
               {{"link", *link}, {"ok", ok}, {"transferId", receipt ? receipt->TransferID : ""}});
  } else {
    std::printf("%s\n", link->c_str());
    std::fflush(stdout);
  }
  // The window shows the link of such a receipt as a success; a script must
  // not mistake an upload the server couldn't verify for a good one.
  if (!ok) {
    // The link has already been printed, and the status is still kExitVerification, so a script
    // gets both.
    return Failure(s.json(), "the server's receipt says the upload did not verify",
                   kExitVerification);
  }
  return kExitOK;
}

}  // namespace pb::cli
