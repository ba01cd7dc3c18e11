// TerminalShell: the application object's window stand-in for the command
// line. Events go to --json lines or to the progress bar, the stop token is
// the one Ctrl-C fires, and there are no dialogs.
#pragma once

#include <stop_token>

#include "app/shell.h"
#include "cli/event_sink.h"
#include "cli/json_events.h"

namespace pb::cli {

class TerminalShell final : public app::Shell {
 public:
  // json and sink may be null; json wins when both are set.
  TerminalShell(std::stop_token stop, JsonEvents* json, EventSink* sink)
      : stop_(std::move(stop)), json_(json), sink_(sink) {}

  void EmitEvent(std::string_view name, const nlohmann::json& value) override;
  std::stop_token StopToken() override { return stop_; }
  Result<std::vector<std::string>> OpenFilesDialog(std::string_view title) override;
  Result<std::string> OpenFolderDialog(std::string_view title) override;
  void OpenURL(std::string_view) override {}
  Status OpenFileManager(std::string_view path) override;

 private:
  std::stop_token stop_;
  JsonEvents* json_;
  EventSink* sink_;
};

}  // namespace pb::cli
