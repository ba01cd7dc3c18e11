// Shell: what the application object needs of the window layer. App talks to
// the window only through this, so it runs and is tested without a display.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pb::app {

class Shell {
 public:
  virtual ~Shell() = default;

  // EmitEvent sends a named event with one JSON value to the page. Callable
  // from any thread, also while another thread emits.
  virtual void EmitEvent(std::string_view name, const nlohmann::json& value) = 0;

  // StopToken fires when the application ends (the window closes); every
  // transfer's token is derived from it.
  virtual std::stop_token StopToken() = 0;

  // OpenFilesDialog lets the user choose several existing files; a cancelled
  // dialog gives an empty list and no error.
  virtual Result<std::vector<std::string>> OpenFilesDialog(std::string_view title) = 0;

  // OpenFolderDialog lets the user choose one folder; a cancelled dialog gives
  // an empty string and no error.
  virtual Result<std::string> OpenFolderDialog(std::string_view title) = 0;

  // OpenURL opens a plain http(s) URL in the default browser; anything else
  // is only logged by the shell. Reports nothing.
  virtual void OpenURL(std::string_view url) = 0;

  // OpenFileManager starts the system file manager on path without waiting
  // for it; a failure to start it is returned unchanged.
  virtual Status OpenFileManager(std::string_view path) = 0;
};

// FakeShell records what App asks of the shell, for tests.
class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::json value;
  };

  void EmitEvent(std::string_view name, const nlohmann::json& value) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), value});
  }
  std::stop_token StopToken() override { return stop_.get_token(); }
  Result<std::vector<std::string>> OpenFilesDialog(std::string_view title) override {
    std::lock_guard lock(mu_);
    dialog_titles_.emplace_back(title);
    return files_answer_;
  }
  Result<std::string> OpenFolderDialog(std::string_view title) override {
    std::lock_guard lock(mu_);
    dialog_titles_.emplace_back(title);
    return folder_answer_;
  }
  void OpenURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    opened_urls_.emplace_back(url);
  }
  Status OpenFileManager(std::string_view path) override {
    std::lock_guard lock(mu_);
    file_manager_paths_.emplace_back(path);
    return file_manager_answer_;
  }

  // What the next dialogs and file-manager start answer.
  void SetFilesAnswer(Result<std::vector<std::string>> r) {
    std::lock_guard lock(mu_);
    files_answer_ = std::move(r);
  }
  void SetFolderAnswer(Result<std::string> r) {
    std::lock_guard lock(mu_);
    folder_answer_ = std::move(r);
  }
  void SetFileManagerAnswer(Status s) {
    std::lock_guard lock(mu_);
    file_manager_answer_ = std::move(s);
  }

  // Quit fires StopToken, as closing the window does.
  void Quit() { stop_.request_stop(); }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> EventsNamed(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> DialogTitles() const {
    std::lock_guard lock(mu_);
    return dialog_titles_;
  }
  std::vector<std::string> OpenedURLs() const {
    std::lock_guard lock(mu_);
    return opened_urls_;
  }
  std::vector<std::string> FileManagerPaths() const {
    std::lock_guard lock(mu_);
    return file_manager_paths_;
  }

 private:
  mutable std::mutex mu_;
  std::stop_source stop_;
  std::vector<Event> events_;
  std::vector<std::string> dialog_titles_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> file_manager_paths_;
  Result<std::vector<std::string>> files_answer_ = std::vector<std::string>{};
  Result<std::string> folder_answer_ = std::string{};
  Status file_manager_answer_;
};

}  // namespace pb::app
