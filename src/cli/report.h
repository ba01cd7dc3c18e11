// How commands end with an error: on standard error (and, with --json, as an
// "error" event on standard output), with their exit status.
#pragma once

#include <string_view>

#include "cli/json_events.h"

namespace pb::cli {

// UsageError prints "parcelbeacon-cli CMD: msg" and a hint to --help; returns 2.
int UsageError(std::string_view command, std::string_view message);

// Failure prints "parcelbeacon-cli: msg" (and an "error" event {"message",
// "status"} when json is set) and returns status.
int Failure(JsonEvents* json, std::string_view message, int status);

}  // namespace pb::cli
