// Helpers shared by the benchmarks that fork a reference server and measure
// the client process: its peak memory and the pipe talk with the child.
#pragma once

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

// WriteAll writes s whole to fd; false on any failure.
bool WriteAll(int fd, const std::string& s);

// ReadLine reads up to a newline (not included) or the end of fd.
std::string ReadLine(int fd);

}  // namespace pb::bench
