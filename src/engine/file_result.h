// FileResult: one file's verification outcome, carried in VerifyReport and Receipt.
#pragma once

#include <cstdint>
#include <string>

namespace pb::engine {

struct FileResult {
  std::uint32_t Index = 0;
  bool OK = false;
  std::string Error;  // empty when OK

  bool operator==(const FileResult&) const = default;
};

}  // namespace pb::engine
