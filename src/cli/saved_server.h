// Finding the saved server a command line names, by address or by name.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/server_store.h"

namespace pb::cli {

// ServerAddressFor gives the address to send to: the trimmed text itself when
// a saved profile has that address, else the address of the one profile with
// that name, else the trimmed text unchanged (the application object then
// reports that it isn't set up). A name that several profiles share is an
// error: the user must give the address.
std::expected<std::string, std::string> ServerAddressFor(
    const std::vector<app::ServerProfile>& saved, std::string_view text);

}  // namespace pb::cli
