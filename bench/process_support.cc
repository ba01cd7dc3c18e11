/*
 * Helpers for the benchmarks that fork a server and measure the client. They read peak memory and
 * CPU counters from /proc and getrusage, and handle the two pipes to the child. ForkServer's child
 * writes one line on the info pipe, which the parent reads with ReadLine. The child then blocks in
 * WaitForStop until StopServer closes the parent's end of the stop pipe, and StopServer then reaps
 * it with waitpid.
 */
#include "process_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace pb::bench {

long VmHWMKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) skips "VmHWM:", and stol skips the padding and stops at " kB", so "VmHWM:   20480
    // kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  // The first line of /proc/stat is the all-CPU total, counted in clock ticks; idle and iowait are
  // read only to reach irq and softirq, and are not summed.
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || cpu != "cpu") {
    return -1;
  }
  // Ticks become seconds through the clock rate: 250000 busy ticks at 100 Hz give 2500 s.
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(user + nice + system + irq + softirq) / static_cast<double>(hz);
}

double ProcessCPUSeconds() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void PrintCost(const RunCost& cost) {
  std::printf("seconds=%.3f\n", cost.Seconds());
  std::printf("machine_cpu_seconds=%.2f\n", cost.machine_cpu);
  std::printf("client_cpu_seconds=%.2f\n", cost.client_cpu);
}

std::optional<ForkedServer> ForkServer(const std::function<void(int, int)>& serve) {
  int info[2], stop[2];
  if (::pipe(info) != 0 || ::pipe(stop) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(info[0]);
    ::close(stop[1]);
    serve(info[1], stop[0]);
    ::_exit(1);  // serve never returns
  }
  ::close(info[1]);
  ::close(stop[0]);
  // The parent has already closed its copy of the info write end, so ReadLine sees end of file if
  // the child exits without a newline and does not block forever.
  ForkedServer s{child, stop[1], ReadLine(info[0])};
  ::close(info[0]);
  // An empty line means the child failed before serving, so it is stopped and reaped here instead
  // of being left running.
  if (s.line.empty()) {
    StopServer(s.stop_fd, child);
    return std::nullopt;
  }
  return s;
}

void WaitForStop(int stop_fd) {
  char c;
  // read returns 0 once every write end is closed, and -1 on error; either one ends the wait.
  while (::read(stop_fd, &c, 1) > 0) {
  }
}

void StopServer(int stop_fd, pid_t child) {
  ::close(stop_fd);
  int status = 0;
  ::waitpid(child, &status, 0);
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto n = ::write(fd, s.data() + off, s.size() - off);
    // A zero-byte write counts as a failure like an error, so the loop cannot spin without
    // progress.
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

}  // namespace pb::bench
