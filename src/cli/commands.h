// The commands of parcelbeacon-cli. Each takes its arguments (after the
// command name) and returns the process exit status.
#pragma once

#include <span>
#include <string>

namespace pb::cli {

int RunSend(std::span<const std::string> args);
int RunGet(std::span<const std::string> args);
int RunFingerprint(std::span<const std::string> args);
int RunServers(std::span<const std::string> args);

// RunMain dispatches argv (without the program name) to a command.
int RunMain(std::span<const std::string> args);

}  // namespace pb::cli
