// The LINK argument of "get": a share link as it is, or a parcelbeacon://
// deep link whose "u", "pin" and "ticket" fill the download.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::cli {

struct LinkArgument {
  std::string link;
  std::string pin;
  std::string ticket;
};

// ReadLinkArgument unwraps a deep link (scheme parcelbeacon in any case); a
// deep link without a share link in "u" is an error. Other text is taken as a
// share link, checked later by the link parser.
Result<LinkArgument> ReadLinkArgument(std::string_view arg);

}  // namespace pb::cli
