// download_bench: one download from a reference server on loopback, timed
// from the dial to the receipt (every chunk checked and every file verified),
// with the client's peak memory. The server runs in a forked child that first
// stores the given paths as a transfer, so that neither its memory nor the
// publishing counts as the client's.
//
//   download_bench --server-dir DIR --dest DIR [--connections N] PATH...
//
// Prints key=value lines: bytes, files, seconds, machine_cpu_seconds (the
// whole machine busy meanwhile, server included), client_cpu_seconds (this
// process alone), mib_per_s, vmhwm_kib (peak resident memory of the client
// process), connections, max_streams, verify_seconds
// (closing, flushing and verifying the files, sending the report, the receipt).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/get.h"
#include "engine/build_manifest.h"
#include "process_support.h"
#include "server/server.h"

namespace {

using pb::bench::VmHWMKiB;
using pb::bench::WriteAll;

[[noreturn]] void fail(int info_fd, const std::string& what) {
  std::fprintf(stderr, "server: %s\n", what.c_str());
  WriteAll(info_fd, "\n");
  ::_exit(1);
}

// runServer publishes paths and serves until the parent closes stop_fd.
[[noreturn]] void runServer(const std::string& dir, const std::vector<std::string>& paths,
                            int info_fd, int stop_fd) {
  pb::server::Options o;
  o.data_dir = dir;
  auto srv = pb::server::Server::Start(o);
  if (!srv) fail(info_fd, srv.error().message());
  auto built = pb::engine::BuildManifest(paths);
  if (!built) fail(info_fd, built.error().message());
  auto link = (*srv)->Publish(built->manifest, built->paths);
  if (!link) fail(info_fd, link.error().message());
  WriteAll(info_fd, *link + " " + (*srv)->Fingerprint() + "\n");
  pb::bench::WaitForStop(stop_fd);
  (*srv)->Stop();
  srv->reset();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_dir, dest;
  int connections = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server-dir" && i + 1 < argc) {
      server_dir = argv[++i];
    } else if (a == "--dest" && i + 1 < argc) {
      dest = argv[++i];
    } else if (a == "--connections" && i + 1 < argc) {
      connections = std::stoi(argv[++i]);
    } else {
      paths.push_back(a);
    }
  }
  if (server_dir.empty() || dest.empty() || paths.empty()) {
    std::fprintf(stderr,
                 "usage: download_bench --server-dir DIR --dest DIR [--connections N] PATH...\n");
    return 2;
  }

  // Fork before any thread exists in this process.
  auto server = pb::bench::ForkServer(
      [&](int info_fd, int stop_fd) { runServer(server_dir, paths, info_fd, stop_fd); });
  std::string line = server ? server->line : std::string();
  auto sp = line.find(' ');
  if (sp == std::string::npos) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  pb::client::GetOptions o;
  o.Link = line.substr(0, sp);
  o.PinSHA256 = line.substr(sp + 1);
  o.DestDir = dest;
  o.Connections = connections;
  int max_streams = 0;
  auto verifying_at = std::chrono::steady_clock::now();
  o.Stats = [&](const pb::client::TransferStats& s) {
    max_streams = std::max(max_streams, s.Streams);
    if (s.Phase == "verifying") verifying_at = std::chrono::steady_clock::now();
  };

  pb::bench::RunCost cost;
  auto r = pb::bench::Measure(cost, [&] { return pb::client::Get({}, o); });
  long hwm = VmHWMKiB();
  pb::bench::StopServer(server->stop_fd, server->child);

  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().message().c_str());
    return 1;
  }
  double secs = cost.Seconds();
  std::printf("bytes=%lld\n", static_cast<long long>(r->Bytes));
  std::printf("files=%d\n", r->Files);
  pb::bench::PrintCost(cost);
  std::printf("mib_per_s=%.1f\n", static_cast<double>(r->Bytes) / (1 << 20) / secs);
  std::printf("verify_seconds=%.3f\n",
              std::chrono::duration<double>(cost.end - verifying_at).count());
  std::printf("vmhwm_kib=%ld\n", hwm);
  std::printf("connections=%d\n", connections);
  std::printf("max_streams=%d\n", max_streams);
  return 0;
}
