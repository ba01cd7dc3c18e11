// upload_bench: one upload of the given paths to a reference server on
// loopback, timed from the start of hashing to the receipt, with the client's
// peak memory. The server runs in a forked child so that its memory is not
// counted as the client's.
//
//   upload_bench --server-dir DIR [--streams N] PATH...
//
// Prints key=value lines: bytes, files, seconds, hash_seconds, mib_per_s,
// machine_cpu_seconds (the whole machine busy meanwhile, server included),
// client_cpu_seconds (this process alone), vmhwm_kib (peak resident memory of
// the client process), streams.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/send.h"
#include "process_support.h"
#include "server/server.h"

namespace {

using pb::bench::VmHWMKiB;
using pb::bench::WriteAll;

// runServer serves until the parent closes its end of stop_fd.
[[noreturn]] void runServer(const std::string& dir, int info_fd, int stop_fd) {
  pb::server::Options o;
  o.data_dir = dir;
  auto srv = pb::server::Server::Start(o);
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message().c_str());
    WriteAll(info_fd, "\n");
    ::_exit(1);
  }
  auto key = (*srv)->CreateAPIKey();
  if (!key) {
    std::fprintf(stderr, "server key: %s\n", key.error().message().c_str());
    WriteAll(info_fd, "\n");
    ::_exit(1);
  }
  WriteAll(info_fd, (*srv)->Addr() + " " + (*srv)->Fingerprint() + " " + *key + "\n");
  pb::bench::WaitForStop(stop_fd);
  (*srv)->Stop();
  srv->reset();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_dir;
  int streams = 8;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server-dir" && i + 1 < argc) {
      server_dir = argv[++i];
    } else if (a == "--streams" && i + 1 < argc) {
      streams = std::stoi(argv[++i]);
    } else {
      paths.push_back(a);
    }
  }
  if (server_dir.empty() || paths.empty()) {
    std::fprintf(stderr, "usage: upload_bench --server-dir DIR [--streams N] PATH...\n");
    return 2;
  }

  // Fork before any thread exists in this process.
  auto server = pb::bench::ForkServer(
      [&](int info_fd, int stop_fd) { runServer(server_dir, info_fd, stop_fd); });
  std::string line = server ? server->line : std::string();
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp1 == sp2) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  pb::client::SendOptions o;
  o.Server = line.substr(0, sp1);
  o.PinSHA256 = line.substr(sp1 + 1, sp2 - sp1 - 1);
  o.APIKey = line.substr(sp2 + 1);
  o.Streams = streams;
  std::int64_t total = 0;
  std::chrono::steady_clock::time_point hashed_at;
  o.HashProgress = [&](std::int64_t b) {
    total = b;
    hashed_at = std::chrono::steady_clock::now();
  };
  int used_streams = 0;
  o.Stats = [&](const pb::client::TransferStats& s) { used_streams = s.Streams; };

  long hwm_before = VmHWMKiB();
  pb::bench::RunCost cost;
  auto r = pb::bench::Measure(cost, [&] { return pb::client::Send({}, paths, o); });
  long hwm = VmHWMKiB();
  pb::bench::StopServer(server->stop_fd, server->child);

  if (!r) {
    std::fprintf(stderr, "upload failed: %s\n", r.error().message().c_str());
    return 1;
  }
  double secs = cost.Seconds();
  double hash_secs = std::chrono::duration<double>(hashed_at - cost.start).count();
  std::printf("bytes=%lld\n", static_cast<long long>(total));
  std::printf("files=%zu\n", r->Files ? r->Files->size() : 0);
  std::printf("ok=%d\n", r->OK ? 1 : 0);
  pb::bench::PrintCost(cost);
  std::printf("hash_seconds=%.3f\n", hash_secs);
  std::printf("mib_per_s=%.1f\n", static_cast<double>(total) / (1 << 20) / secs);
  std::printf("vmhwm_kib=%ld\n", hwm);
  std::printf("vmhwm_before_kib=%ld\n", hwm_before);
  std::printf("streams=%d\n", used_streams);
  return 0;
}
