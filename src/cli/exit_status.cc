#include "cli/exit_status.h"

#include <string_view>

namespace pb::cli {

int ExitStatusFor(const Error& err) {
  // The download reports a failed file check only through this text, possibly
  // wrapped by the parallel download ("connection 1: …").
  constexpr std::string_view kVerifyFailed = "verification failed after download";
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().find(kVerifyFailed) != std::string::npos) return kExitVerification;
  }
  return kExitFailure;
}

}  // namespace pb::cli
