// parcelbeacon-cli fingerprint: print a server's certificate fingerprint.
#include <array>
#include <cstdio>

#include "app/trim.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help.h"
#include "cli/report.h"
#include "cli/session.h"

namespace pb::cli {

namespace {
// Help is the only flag this command accepts.
constexpr std::array kFingerprintFlags = {FlagSpec{"help", 'h', false}};
}  // namespace

int RunFingerprint(std::span<const std::string> argv) {
  auto args = ParseArgs(argv, kFingerprintFlags);
  if (!args) return UsageError("fingerprint", args.error().message());
  if (args->Has("help")) {
    std::fputs(FingerprintHelp().data(), stdout);
    return kExitOK;
  }
  if (args->positional.size() != 1) return UsageError("fingerprint", "give exactly one HOST:PORT");
  // A blank argument is refused before any session starts; Fetch then gets the argument untrimmed.
  if (app::TrimSpace(args->positional[0]).empty()) {
    return UsageError("fingerprint", "enter the server (host:port) first");
  }

  auto session = Session::Start(false, false);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  Session& s = **session;
  auto fp = s.app().Fetch(args->positional[0]);
  if (!fp) return s.Failed(fp.error());
  // Stdout gets the fingerprint alone on one line, so a script can capture it.
  std::printf("%s\n", fp->c_str());
  return kExitOK;
}

}  // namespace pb::cli
