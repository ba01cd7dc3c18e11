// Helpers shared by the benchmarks that fork a reference server and measure
// the client process: its peak memory and the pipe talk with the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pb::bench {

// VmHWMKiB is this process's peak resident memory, or -1 if unknown.
long VmHWMKiB();

// MachineBusySeconds is the CPU time the whole machine has spent busy so far
// (user, nice, system, irq, softirq), from /proc/stat; -1 if unknown. The
// difference around a run covers the client and the forked server alike.
double MachineBusySeconds();

// ProcessCPUSeconds is the CPU time (user + system) this process has used so
// far, all threads together.
double ProcessCPUSeconds();

// RunCost is what one timed run took: its wall time and CPU.
struct RunCost {
  std::chrono::steady_clock::time_point start, end;
  double machine_cpu = 0;  // the whole machine busy, the forked server included
  double client_cpu = 0;   // this process alone
  double Seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Measure runs fn and fills cost around it; returns what fn returns.
template <class Fn>
auto Measure(RunCost& cost, Fn&& fn) {
  cost.start = std::chrono::steady_clock::now();
  const double busy_before = MachineBusySeconds();
  const double own_before = ProcessCPUSeconds();
  auto result = fn();
  cost.machine_cpu = MachineBusySeconds() - busy_before;
  cost.client_cpu = ProcessCPUSeconds() - own_before;
  cost.end = std::chrono::steady_clock::now();
  return result;
}

// PrintCost prints the seconds, machine_cpu_seconds and client_cpu_seconds lines.
void PrintCost(const RunCost& cost);

// ForkedServer is a reference server running in a child process.
struct ForkedServer {
  pid_t child = -1;
  int stop_fd = -1;  // closing it tells the child to stop
  std::string line;  // the first line the child wrote: how to reach it
};

// ForkServer forks (call it before any thread exists); the child runs
// serve(info_fd, stop_fd), which writes one line to info_fd and never returns.
// Empty if forking failed or the child wrote an empty line.
std::optional<ForkedServer> ForkServer(const std::function<void(int, int)>& serve);

// WaitForStop blocks the child until the parent closes its end of stop_fd.
void WaitForStop(int stop_fd);

// StopServer closes the forked server's stop pipe and waits for it to exit.
void StopServer(int stop_fd, pid_t child);

// WriteAll writes s whole to fd; false on any failure.
bool WriteAll(int fd, const std::string& s);

// ReadLine reads up to a newline (not included) or the end of fd.
std::string ReadLine(int fd);

}  // namespace pb::bench
