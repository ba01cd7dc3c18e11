// Picks the command named by the first argument.
#include <cstdio>
#include <string_view>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help.h"
#include "cli/report.h"

namespace pb::cli {

namespace {

using Command = int (*)(std::span<const std::string>);

// One row of the command table: the name typed on the command line, the function that runs it, and
// the function whose text "help NAME" prints.
struct CommandEntry {
  std::string_view name;
  Command run;
  std::string_view (*help)();
};

// Lookup scans this table in order and stops at the first match, so each name must appear once.
constexpr CommandEntry kCommands[] = {
    {"send", RunSend, SendHelp},
    {"get", RunGet, GetHelp},
    {"fingerprint", RunFingerprint, FingerprintHelp},
    {"servers", RunServers, ServersHelp},
};

// Matching is exact and case-sensitive. The pointer refers into kCommands, which lives for the
// whole program; nullptr means an unknown name.
const CommandEntry* find(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

int RunMain(std::span<const std::string> args) {
  // With no arguments at all, the overview goes to stderr with the usage status, while an explicit
  // --help or "help" prints it to stdout and succeeds.
  if (args.empty()) {
    std::fputs(ProgramHelp().data(), stderr);
    return kExitUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    std::fputs(ProgramHelp().data(), stdout);
    return kExitOK;
  }
  if (first == "help") {
    if (args.size() == 1) {
      std::fputs(ProgramHelp().data(), stdout);
      return kExitOK;
    }
    const CommandEntry* c = find(args[1]);
    if (c == nullptr) return UsageError("", "unknown command " + Quote(args[1]));
    std::fputs(c->help().data(), stdout);
    return kExitOK;
  }
  const CommandEntry* c = find(first);
  if (c == nullptr) {
    // A leading "-" is reported as an unknown flag, so "--verbose" does not read as an unknown
    // command.
    if (first.starts_with("-")) return UsageError("", "unknown flag " + Quote(first));
    return UsageError("", "unknown command " + Quote(first));
  }
  // The command sees only its own arguments: for "send a b" it receives {"a", "b"}.
  return c->run(args.subspan(1));
}

}  // namespace pb::cli
