/*
 * Starts a child with posix_spawn wired to three pipes, then reads its stdout and stderr in poll
 * rounds so that neither pipe fills up and stalls the child. Start writes all of stdin up front
 * and then closes it. pump is the single reader that ReadLine, WaitForErr and Wait each loop over
 * until their condition is met or their deadline passes. out_ keeps everything read, with
 * line_pos_ marking how much ReadLine has returned, and Wait or the destructor reaps the child,
 * killing it first if needed.
 */
#include "cli/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pb::cli::testing {

std::optional<Process> Process::Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env,
                                      const std::string& stdin_data, int stdin_fd) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the ones dup2 places on descriptors 0,
  // 1 and 2, since dup2 clears close-on-exec on its target.
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdin_fd >= 0 ? stdin_fd : in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child starts with default signal handling, whatever the test runner set.
  posix_spawnattr_t attr;
  // Setting SIGDEF with a full set resets every signal to its default action, and SETSIGMASK with
  // an empty set unblocks all of them; neither attribute takes effect without its flag.
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Process p;
  // posix_spawn does no PATH search, so argv[0] must be a path. cenv becomes the child's entire
  // environment.
  int rc = posix_spawn(&p.pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's pipe ends so that reads on out and err reach end of file once the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return std::nullopt;
  }
  // Small inputs fit the pipe's buffer, so this never waits on the child.
  std::size_t off = 0;
  // Short writes resume at off; an error or a zero-length write stops feeding input.
  while (off < stdin_data.size()) {
    ssize_t n = write(in[1], stdin_data.data() + off, stdin_data.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Closing the write end gives the child end of file on its standard input.
  close(in[1]);
  p.out_fd_ = out[0];
  p.err_fd_ = err[0];
  return p;
}

// The source gives up its pid and descriptors, so its destructor neither kills the child nor
// closes the pipes.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      out_(std::move(o.out_)),
      line_pos_(o.line_pos_),
      err_(std::move(o.err_)) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
}

// A child still owned here (never waited for) is killed and reaped, so it does not linger as a
// zombie.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// pump returns false only when both streams have already ended. A timeout or a poll error returns
// true with nothing read. A read of 0 bytes, or any error other than EINTR, closes that stream.
bool Process::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    bool is_out = fds[i].fd == out_fd_;
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      continue;
    }
    (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// Buffered lines are handed out before any new read, then the loop pumps in slices of at most 100
// ms until the deadline. A final piece with no newline is never returned.
std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_.find('\n', line_pos_);
    if (nl != std::string::npos) {
      std::string line = out_.substr(line_pos_, nl - line_pos_);
      line_pos_ = nl + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once stdout has closed, this returns nullopt at once, even if stderr is still open.
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

// The search covers all of err_, including text collected during earlier ReadLine or pump calls.
bool Process::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Wait pumps until both pipes close or the deadline passes. The status is the exit code, or 128
// plus the signal, so a SIGKILL gives 137.
ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
    pump(std::chrono::milliseconds(100));
  }
  ProcessResult r;
  if (pid_ > 0) {
    int st = 0;
    // A pipe still open here means the deadline passed, so the child is killed before it is
    // reaped.
    if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);  // timed out
    waitpid(pid_, &st, 0);
    pid_ = -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // out_ is returned whole, including lines that ReadLine has already handed out.
  r.out = std::move(out_);
  r.err = std::move(err_);
  return r;
}

// When the spawn fails, the result is a default ProcessResult with status -1 and empty outputs.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& stdin_data) {
  auto p = Process::Start(argv, env, stdin_data);
  if (!p) return {};
  return p->Wait();
}

}  // namespace pb::cli::testing
