#include "cli/json_events.h"

#include <string>

namespace pb::cli {

void JsonEvents::Emit(std::string_view event, const nlohmann::json& data) {
  nlohmann::json line = {{"event", event}, {"data", data}};
  // Invalid UTF-8 in a path or a server's message must not abort the program.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace pb::cli
