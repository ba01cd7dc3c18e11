/*
 * Turns a command-line server argument into an address, trying exact address matches before label
 * matches.
 */
#include "cli/saved_server.h"

#include "app/trim.h"
#include "common/error.h"

namespace pb::cli {

std::expected<std::string, std::string> ServerAddressFor(
    const std::vector<app::ServerProfile>& saved, std::string_view text) {
  const std::string want = app::TrimSpace(text);
  for (const auto& p : saved) {
    // An address match wins even when another profile's label is the same text.
    if (p.Addr == want) return want;
  }
  const app::ServerProfile* found = nullptr;
  for (const auto& p : saved) {
    if (p.Label != want) continue;
    // Duplicate labels are allowed while they share one address; only differing addresses make the
    // name ambiguous.
    if (found != nullptr && found->Addr != p.Addr) {
      return std::unexpected("several saved servers are named " + Quote(want) +
                             "; give the address (host:port)");
    }
    found = &p;
  }
  return found != nullptr ? found->Addr : want;
}

}  // namespace pb::cli
