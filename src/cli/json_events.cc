#include "cli/json_events.h"

#include <string>

namespace pb::cli {

void JsonEvents::Emit(std::string_view event, const nlohmann::json& data) {
  // "event" first, for people reading the lines; invalid UTF-8 in a path or a
  // server's message is replaced rather than aborting the program.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string text = "{\"event\":" + nlohmann::json(event).dump(-1, ' ', false, kReplace) +
                     ",\"data\":" + data.dump(-1, ' ', false, kReplace) + "}\n";
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace pb::cli
