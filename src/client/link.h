// Share links: https://host:port/t/<token>; the one place a link is split.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::client {

struct ParsedLink {
  // Addr is "host:port", dialled unchanged and compared byte for byte with
  // the addr of saved servers. An IPv6 literal keeps its brackets
  // ("[::1]:8443"), the form a user saves and the dialler accepts; without
  // them the port could not be told apart from the address.
  std::string Addr;
  std::string Token;  // percent-decoded; never empty, never holds "/"
};

// ParseLink trims white space, parses the text as an RFC 3986 URI reference
// and takes the token after "/t/" of the decoded path. The scheme, user
// information, query and fragment are ignored; the port defaults to 8443.
// Errors: "bad link: %w" when the parser refuses the text, else
// "link must look like https://host:port/t/<token>".
Result<ParsedLink> ParseLink(std::string_view link);

}  // namespace pb::client
