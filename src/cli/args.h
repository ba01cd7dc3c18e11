// Command-line parsing for parcelbeacon-cli: positional arguments and long
// flags ("--name value", "--name=value", a short alias "-x value"), "--" ending
// the flags. Every mistake is a usage error whose text names the flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pb::cli {

struct FlagSpec {
  std::string_view name;  // long name without the dashes: "server"
  char short_name = 0;    // 0 when the flag has no short form
  bool takes_value = false;
};

class ParsedArgs {
 public:
  std::vector<std::string> positional;

  bool Has(std::string_view flag) const { return values_.contains(std::string(flag)); }
  // Value of a flag that takes one; nullopt when it wasn't given.
  std::optional<std::string> Value(std::string_view flag) const;
  // Value as an integer within [min, max]; nullopt when the flag wasn't given.
  Result<std::optional<std::int64_t>> Int(std::string_view flag, std::int64_t min,
                                          std::int64_t max) const;

  void Set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// ParseArgs reads args (without the program and command names). A flag given
// twice keeps its last value, as most tools do.
Result<ParsedArgs> ParseArgs(std::span<const std::string> args, std::span<const FlagSpec> flags);

}  // namespace pb::cli
