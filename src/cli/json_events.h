// --json output: one JSON object per line, {"event": name, "data": payload}.
// The transfer events carry the window's names and payloads unchanged
// ("hash-progress" a bare number, "send-progress" {"sent","total"},
// "get-progress" {"got","total"}, "xfer-stats" the six statistics); a
// command ends with "result" or "error".
#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pb::cli {

class JsonEvents {
 public:
  explicit JsonEvents(std::FILE* out) : out_(out) {}

  // Emit writes one whole line and flushes it, so a reader sees complete
  // events as they happen even when several threads emit at once.
  void Emit(std::string_view event, const nlohmann::json& data);

 private:
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace pb::cli
