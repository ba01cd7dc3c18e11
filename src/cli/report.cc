/*
 * Writes command errors to standard error, flushing at once, and returns the exit status for the
 * caller to pass on.
 */
#include "cli/report.h"

#include <cstdio>
#include <string>

#include "cli/exit_status.h"

namespace pb::cli {

namespace {
void printErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

int UsageError(std::string_view command, std::string_view message) {
  // An empty command leaves just the program name, so the hint becomes "Try 'parcelbeacon-cli
  // --help'."
  std::string name =
      command.empty() ? "parcelbeacon-cli" : "parcelbeacon-cli " + std::string(command);
  printErr(name + ": " + std::string(message) + "\nTry '" + name + " --help'.\n");
  return kExitUsage;
}

int Failure(JsonEvents* json, std::string_view message, int status) {
  printErr("parcelbeacon-cli: " + std::string(message) + "\n");
  // The JSON event repeats the message and the status, so scripts reading standard output see the
  // failure too.
  if (json != nullptr) json->Emit("error", {{"message", message}, {"status", status}});
  return status;
}

}  // namespace pb::cli
