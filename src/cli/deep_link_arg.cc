/*
 * Turns the LINK argument of "get" into a link, pin and ticket. After trimming, text that starts
 * with the parcelbeacon: scheme is parsed as a deep link; anything else passes through as a share
 * link with an empty pin and ticket.
 */
#include "cli/deep_link_arg.h"

#include <cctype>

#include "app/deep_link.h"
#include "app/trim.h"

namespace pb::cli {

namespace {
bool hasDeepLinkScheme(std::string_view s) {
  constexpr std::string_view kScheme = "parcelbeacon:";
  if (s.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // Each input byte is lowered before comparing, and the constant is already lower case, so
    // "ParcelBeacon:" matches too.
    if (std::tolower(static_cast<unsigned char>(s[i])) != kScheme[i]) return false;
  }
  return true;
}
}  // namespace

Result<LinkArgument> ReadLinkArgument(std::string_view arg) {
  std::string text = app::TrimSpace(arg);
  if (!hasDeepLinkScheme(text)) return LinkArgument{text, "", ""};
  auto dl = app::ParseDeepLink(text);
  if (!dl) return Fail("deep link has no share link in its \"u\" parameter");
  return LinkArgument{dl->Link, dl->Pin, dl->Ticket};
}

}  // namespace pb::cli
