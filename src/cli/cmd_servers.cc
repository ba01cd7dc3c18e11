// parcelbeacon-cli servers list|add|remove: the saved servers shared with
// the window.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "app/trim.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/session.h"

namespace pb::cli {

namespace {

constexpr std::array kServersFlags = {
    FlagSpec{"fingerprint", 0, true},
    FlagSpec{"json", 0, false},
    FlagSpec{"help", 'h', false},
};

// normalFingerprint gives 64 lower-case hex digits, the form the window
// saves, or nothing when text isn't a fingerprint.
std::optional<std::string> normalFingerprint(std::string_view text) {
  // Trims, requires exactly 64 characters, and lowers each hex digit. An upper-case fingerprint
  // therefore matches the saved lower-case one, and any non-hex character gives nothing.
  std::string fp = app::TrimSpace(text);
  if (fp.size() != 64) return std::nullopt;
  for (char& c : fp) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fp;
}

// positional[0] is "list" itself, so a size of one means no further arguments.
int list(const ParsedArgs& args) {
  if (args.positional.size() != 1) return UsageError("servers", "list takes no arguments");
  auto session = Session::Start(false, false);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  auto servers = (*session)->app().ListServers();
  if (args.Has("json")) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& p : servers) arr.push_back(app::ProfileJSON(p));
    // The replace handler substitutes invalid UTF-8 in a label or address instead of letting dump
    // throw.
    std::printf("%s\n", arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOK;
  }
  if (servers.empty()) {
    // The note goes to stderr and only on a terminal, so piped output for an empty list is empty.
    if (isatty(STDOUT_FILENO)) std::fputs("no saved servers\n", stderr);
    return kExitOK;
  }
  // The starting widths, 4 and 7, are the lengths of "NAME" and "ADDRESS", so the header always
  // fits its columns.
  std::size_t name_w = 4, addr_w = 7;
  for (const auto& p : servers) {
    name_w = std::max(name_w, p.Label.size());
    addr_w = std::max(addr_w, p.Addr.size());
  }
  std::printf("%-*s  %-*s  %s\n", static_cast<int>(name_w), "NAME", static_cast<int>(addr_w),
              "ADDRESS", "FINGERPRINT");
  for (const auto& p : servers) {
    std::printf("%-*s  %-*s  %s\n", static_cast<int>(name_w), p.Label.c_str(),
                static_cast<int>(addr_w), p.Addr.c_str(), p.Fingerprint.c_str());
  }
  return kExitOK;
}

int add(const ParsedArgs& args) {
  // With positional[0] being "add", three positionals are add NAME HOST:PORT.
  if (args.positional.size() != 3) return UsageError("servers", "add needs NAME and HOST:PORT");
  const std::string name = app::TrimSpace(args.positional[1]);
  const std::string addr = app::TrimSpace(args.positional[2]);
  if (name.empty() || addr.empty())
    return UsageError("servers", "NAME and HOST:PORT can't be empty");
  std::optional<std::string> given;
  if (auto v = args.Value("fingerprint")) {
    given = normalFingerprint(*v);
    if (!given) return UsageError("servers", "--fingerprint must be 64 hex digits");
  }
  // Asking the user to confirm the fingerprint needs a terminal on standard input.
  const bool tty = isatty(STDIN_FILENO) != 0;
  if (!given && !tty) {
    // Confirming needs a person; a script states the fingerprint it expects.
    return UsageError("servers",
                      "standard input is not a terminal, so the fingerprint can't be "
                      "confirmed: pass --fingerprint HEX (see 'parcelbeacon-cli fingerprint')");
  }

  auto session = Session::Start(false, false);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  Session& s = **session;

  std::string fingerprint;
  if (given) {
    fingerprint = *given;
  } else {
    // The fetched fingerprint is shown on stderr, so stdout keeps only the final result line.
    auto fetched = s.app().Fetch(addr);
    if (!fetched) return s.Failed(fetched.error());
    std::fprintf(stderr,
                 "The server at %s presents a certificate with the SHA-256 fingerprint\n  %s\n",
                 addr.c_str(), fetched->c_str());
    auto yes = Confirm(STDIN_FILENO,
                       "Is this the fingerprint the server's operator gave you? [y/N] ", s.token());
    if (!yes) return s.Failed(yes.error());
    // Declining returns status 1 before any API key is read or any profile is saved.
    if (!*yes) return Failure(nullptr, "not added: fingerprint not confirmed", kExitFailure);
    fingerprint = *fetched;
  }

  auto key = ReadSecret(STDIN_FILENO, "API key for " + addr + ": ", s.token());
  if (!key) {
    // End of input with no key is reported as a usage error, not as a failure.
    if (key.error().kind() == ErrorKind::kEOF) {
      return Failure(nullptr, "no API key given on standard input", kExitUsage);
    }
    return s.Failed(Error::Wrap("reading the API key", key.error()));
  }
  // A key made only of spaces counts as empty.
  if (app::TrimSpace(*key).empty()) return Failure(nullptr, "the API key is empty", kExitUsage);

  // The key travels with the profile; an end-to-end test shows that a key the server rejects gives
  // status 1.
  if (auto st = s.app().AddServer(name, addr, fingerprint, *key); !st) return s.Failed(st.error());
  std::printf("added %s (%s)\n", name.c_str(), addr.c_str());
  return kExitOK;
}

int remove(const ParsedArgs& args) {
  // positional[0] is "remove", so two positionals mean exactly one address.
  if (args.positional.size() != 2) return UsageError("servers", "remove needs HOST:PORT");
  auto session = Session::Start(false, false);
  if (!session) return Failure(nullptr, session.error().message(), kExitFailure);
  Session& s = **session;
  // The window compares addresses exactly; a stray space from a shell
  // script is trimmed here so that the user's intent isn't silently lost.
  const std::string addr = app::TrimSpace(args.positional[1]);
  bool saved = false;
  // The address is looked up before removal, because afterwards the list would no longer show it.
  for (const auto& p : s.app().ListServers()) saved = saved || p.Addr == addr;
  if (auto st = s.app().RemoveServer(addr); !st) return s.Failed(st.error());
  if (saved) {
    std::printf("removed %s\n", addr.c_str());
  } else {
    std::fprintf(stderr, "parcelbeacon-cli: no saved server has the address %s\n", addr.c_str());
  }
  // An address that matches no saved server still exits with 0, with only a note on stderr.
  return kExitOK;
}

}  // namespace

// Parses the flags once and passes the result to the chosen subcommand, which checks its own
// positionals.
int RunServers(std::span<const std::string> argv) {
  auto args = ParseArgs(argv, kServersFlags);
  if (!args) return UsageError("servers", args.error().message());
  if (args->Has("help")) {
    std::fputs(ServersHelp().data(), stdout);
    return kExitOK;
  }
  if (args->positional.empty()) return UsageError("servers", "give list, add or remove");
  const std::string& sub = args->positional[0];
  if (sub == "list") return list(*args);
  if (sub == "add") return add(*args);
  if (sub == "remove") return remove(*args);
  // The unknown name is quoted in the message, followed by the three valid choices.
  return UsageError("servers", "unknown subcommand " + Quote(sub) + "; give list, add or remove");
}

}  // namespace pb::cli
