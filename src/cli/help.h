// The --help texts of parcelbeacon-cli and its commands.
#pragma once

#include <string_view>

namespace pb::cli {

std::string_view ProgramHelp();
std::string_view SendHelp();
std::string_view GetHelp();
std::string_view FingerprintHelp();
std::string_view ServersHelp();

}  // namespace pb::cli
