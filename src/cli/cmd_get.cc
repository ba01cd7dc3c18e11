// parcelbeacon-cli get: download a share link (or a parcelbeacon:// deep
// link) into a folder and verify it.
#include <unistd.h>

#include <array>
#include <cstdio>

#include "app/trim.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/deep_link_arg.h"
#include "cli/exit_status.h"
#include "cli/help.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/session.h"
#include "client/link.h"
#include "quic/quic.h"

namespace pb::cli {

namespace {

constexpr std::array kGetFlags = {
    FlagSpec{"dest", 'd', true},     FlagSpec{"connections", 'c', true},
    FlagSpec{"password", 'p', true}, FlagSpec{"pin", 0, true},
    FlagSpec{"ticket", 0, true},     FlagSpec{"json", 0, false},
    FlagSpec{"help", 'h', false},
};

// The window's default choice: four connections.
constexpr int kDefaultConnections = 4;

}  // namespace

int RunGet(std::span<const std::string> argv) {
  auto args = ParseArgs(argv, kGetFlags);
  if (!args) return UsageError("get", args.error().message());
  if (args->Has("help")) {
    std::fputs(GetHelp().data(), stdout);
    return kExitOK;
  }
  if (args->positional.size() != 1) return UsageError("get", "give exactly one LINK");
  auto conns = args->Int("connections", 1, 8);
  if (!conns) return UsageError("get", conns.error().message());

  // The link may come wrapped in a deep link that carries a pin and a ticket.
  auto target = ReadLinkArgument(args->positional[0]);
  if (!target) return UsageError("get", target.error().message());
  if (target->link.empty()) return UsageError("get", "paste a share link first");
  if (auto parsed = client::ParseLink(target->link); !parsed) {
    return UsageError("get", parsed.error().message());
  }
  // An empty pin lets the application object take the saved profile's.
  std::string pin = app::TrimSpace(args->Value("pin").value_or(target->pin));
  if (auto tls = quic::clientTLS(pin); !tls) return UsageError("get", tls.error().message());
  std::string ticket = args->Value("ticket").value_or(target->ticket);
  std::string dest = args->Value("dest").value_or(std::string());
  if (dest.empty()) dest.assign(1, '.');  // the current folder

  auto session = Session::Start(args->Has("json"), true);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  Session& s = **session;

  std::string password = args->Value("password").value_or("");
  if (password == "-") {
    auto typed = ReadSecret(STDIN_FILENO, "Password: ", s.token());
    if (!typed) return s.Failed(Error::Wrap("reading the password", typed.error()));
    password = *typed;
  }

  auto result = s.app().Download(target->link, password, dest, conns->value_or(kDefaultConnections),
                                 pin, ticket);
  if (!result) return s.Failed(result.error());
  s.FinishProgress();
  if (JsonEvents* json = s.json()) {
    json->Emit("result", app::DownloadResultJSON(*result));
  } else {
    std::printf("verified %d file%s (%s) in %s\n", result->Files, result->Files == 1 ? "" : "s",
                FormatBytes(result->Bytes).c_str(), result->Dir.c_str());
    std::fflush(stdout);
  }
  return kExitOK;
}

}  // namespace pb::cli
