// Session: what every command that talks to a server sets up: the Ctrl-C
// watcher, the output (--json lines, a progress bar on a terminal, or
// nothing), and the application object the window uses too, so that saved
// servers, keys, pins and error texts are exactly the window's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "cli/interrupt.h"
#include "cli/json_events.h"
#include "cli/progress.h"
#include "cli/terminal_shell.h"

namespace pb::cli {

// Upload options the window leaves at their defaults; the command line sets them.
struct SendExtras {
  std::string title;
  std::uint32_t expiry_hours = 0;
  int streams = 0;
};

class Session {
 public:
  // Start installs the interrupt watcher. json sends events to stdout;
  // otherwise a bar is drawn when progress is wanted and stderr is a terminal.
  static Result<std::unique_ptr<Session>> Start(bool json, bool progress, SendExtras extras = {});
  ~Session();

  app::App& app() { return *app_; }
  JsonEvents* json() { return json_.get(); }
  std::stop_token token() const { return watcher_->token(); }
  bool interrupted() const { return watcher_->signal() != 0; }

  // Failed ends a failed operation: "canceled" with 128 + the signal after an
  // interrupt, else the error with the status ExitStatusFor gives.
  int Failed(const Error& err);
  // FinishProgress leaves the bar's last state on its own line.
  void FinishProgress();
  // The receipt of the last upload, kept for its OK flag and transfer ID.
  std::optional<wire::Receipt> lastReceipt();

 private:
  Session() = default;

  std::unique_ptr<InterruptWatcher> watcher_;
  std::unique_ptr<JsonEvents> json_;
  std::unique_ptr<ProgressBar> bar_;
  std::unique_ptr<TerminalShell> shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<std::mutex> receipt_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<wire::Receipt>> receipt_ =
      std::make_shared<std::optional<wire::Receipt>>();
};

}  // namespace pb::cli
