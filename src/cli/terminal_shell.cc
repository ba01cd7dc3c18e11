/*
 * Routes the application object's events either to the JSON writer unchanged or, when none is set,
 * turns the four progress events into EventSink calls. The file dialog, the folder dialog and the
 * file manager each fail with a message.
 */
#include "cli/terminal_shell.h"

namespace pb::cli {

namespace {
// A missing or non-numeric key gives 0, so a partial event still reaches the sink, with zeros for
// its missing fields.
std::int64_t num(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}
}  // namespace

// With JSON set, every event is passed through, unknown ones included; with only a sink, any other
// event name is dropped.
void TerminalShell::EmitEvent(std::string_view name, const nlohmann::json& value) {
  if (json_ != nullptr) {
    json_->Emit(name, value);
    return;
  }
  if (sink_ == nullptr) return;
  // hash-progress carries a bare number rather than an object, and any other shape of it is
  // ignored.
  if (name == "hash-progress" && value.is_number()) {
    sink_->HashProgress(value.get<std::int64_t>());
  } else if (name == "send-progress") {
    sink_->SendProgress(num(value, "sent"), num(value, "total"));
  } else if (name == "get-progress") {
    sink_->GetProgress(num(value, "got"), num(value, "total"));
  } else if (name == "xfer-stats") {
    client::TransferStats s;
    // Phase keeps its default when the key is missing or is not a string.
    if (auto it = value.find("phase"); it != value.end() && it->is_string()) s.Phase = *it;
    s.Streams = static_cast<int>(num(value, "streams"));
    s.Round = static_cast<int>(num(value, "round"));
    s.ChunksDone = num(value, "chunksDone");
    s.ChunksTotal = num(value, "chunksTotal");
    s.ReRequested = num(value, "reRequested");
    sink_->Stats(s);
  }
}

Result<std::vector<std::string>> TerminalShell::OpenFilesDialog(std::string_view) {
  return Fail("no file dialog on the command line");
}

Result<std::string> TerminalShell::OpenFolderDialog(std::string_view) {
  return Fail("no folder dialog on the command line");
}

Status TerminalShell::OpenFileManager(std::string_view) {
  return Fail("no file manager on the command line");
}

}  // namespace pb::cli
