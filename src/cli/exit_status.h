// Exit statuses of parcelbeacon-cli, shared by the commands, --help and the tests.
#pragma once

#include "common/error.h"

namespace pb::cli {

inline constexpr int kExitOK = 0;
// The operation failed: network, server, disk, missing saved server or key.
inline constexpr int kExitFailure = 1;
// The command line is wrong: unknown command or flag, bad value, malformed link or pin.
inline constexpr int kExitUsage = 2;
// Data arrived but did not verify: a downloaded file failed its check, or the
// server's receipt for an upload says it did not verify.
inline constexpr int kExitVerification = 3;
// Interrupted by SIGINT (Ctrl-C) or SIGTERM: 128 + the signal number.
inline constexpr int kExitInterrupted = 130;

// ExitStatusFor maps a failed transfer to its status: verification failures
// get their own, every other failure is kExitFailure.
int ExitStatusFor(const Error& err);

}  // namespace pb::cli
