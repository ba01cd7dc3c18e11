// Test helper: runs a program as a child process (posix_spawn) with its own
// environment, feeding standard input and capturing standard output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::cli::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class Process {
 public:
  // Start runs argv[0] with argv and env ("NAME=value" entries); stdin_data
  // is written to its standard input, which is then closed. With stdin_fd
  // set (a terminal, say), the child reads that instead.
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env,
                                      const std::string& stdin_data = "", int stdin_fd = -1);
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  // ReadLine waits for the next line of standard output (without its "\n"),
  // nullopt at its end or after the timeout. Standard error is collected meanwhile.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // WaitForErr waits until standard error contains text; false after the timeout.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Wait collects the rest of both outputs and the exit status; a child still
  // running after the timeout is killed.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Process() = default;
  bool pump(std::chrono::milliseconds timeout);  // one poll round; false at both ends

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;           // everything read from stdout
  std::size_t line_pos_ = 0;  // how much of out_ ReadLine has handed out
  std::string err_;
};

// Run starts a process and waits for it.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& stdin_data = "");

}  // namespace pb::cli::testing
