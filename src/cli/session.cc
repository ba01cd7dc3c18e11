#include "cli/session.h"

#include <unistd.h>

#include "app/credential_store.h"
#include "app/server_store.h"
#include "cli/exit_status.h"
#include "cli/report.h"

namespace pb::cli {

Result<std::unique_ptr<Session>> Session::Start(bool json, bool progress, SendExtras extras) {
  auto watcher = InterruptWatcher::Install();
  if (!watcher) return Fail(watcher.error());
  std::unique_ptr<Session> s(new Session());
  s->watcher_ = std::move(*watcher);
  if (json) {
    s->json_ = std::make_unique<JsonEvents>(stdout);
  } else if (progress && isatty(STDERR_FILENO)) {
    s->bar_ = std::make_unique<ProgressBar>(stderr);
  }
  s->shell_ = std::make_unique<TerminalShell>(s->watcher_->token(), s->json_.get(), s->bar_.get());

  app::AppDeps deps;
  deps.client = app::DefaultTransferClient();
  // The window's upload leaves title, expiry and streams at their defaults;
  // the command line fills them in on the way to the transfer client, and
  // keeps the receipt for its OK flag.
  auto send = deps.client.send;
  deps.client.send = [send, extras, mu = s->receipt_mu_, out = s->receipt_](
                         std::stop_token st, const std::vector<std::string>& paths,
                         client::SendOptions opts) -> Result<wire::Receipt> {
    opts.Title = extras.title;
    opts.ExpiryHours = extras.expiry_hours;
    opts.Streams = extras.streams;
    auto r = send(std::move(st), paths, std::move(opts));
    if (r) {
      std::lock_guard lock(*mu);
      *out = *r;
    }
    return r;
  };
  deps.keys = app::NewSecretServiceStore();
  deps.servers = std::make_shared<app::ServerStore>();
  s->app_ = app::NewApp(std::move(deps));
  s->app_->startup(s->shell_.get(), {});
  return s;
}

Session::~Session() {
  FinishProgress();
  // The application object goes before the shell it points to.
  app_.reset();
}

int Session::Failed(const Error& err) {
  FinishProgress();
  if (interrupted()) return Failure(json_.get(), "canceled", watcher_->exitStatus());
  return Failure(json_.get(), err.message(), ExitStatusFor(err));
}

void Session::FinishProgress() {
  if (bar_) bar_->Finish();
}

std::optional<wire::Receipt> Session::lastReceipt() {
  std::lock_guard lock(*receipt_mu_);
  return *receipt_;
}

}  // namespace pb::cli
