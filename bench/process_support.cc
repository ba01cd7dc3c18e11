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
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || cpu != "cpu") {
    return -1;
  }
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

void StopServer(int stop_fd, pid_t child) {
  ::close(stop_fd);
  int status = 0;
  ::waitpid(child, &status, 0);
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto n = ::write(fd, s.data() + off, s.size() - off);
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
