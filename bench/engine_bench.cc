// Engine figures, printed as key=value lines for scripts/bench-engine.sh:
// BuildManifest and VerifyFile throughput on one file (best of a few runs),
// the same digests on one thread for comparison, peak memory while hashing,
// and DecodeManifest / Encode time for a manifest of 131,072 files.
// Usage: engine_bench FILE [runs]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/build_manifest.h"
#include "engine/chunk_pool.h"
#include "engine/digest_pass.h"
#include "engine/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
using pb::engine::Digest;
using pb::engine::FileEntry;
using pb::engine::Manifest;

// Wall time since a point, in seconds; the steady clock is not moved by changes to the system
// clock.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CpuSeconds is the process's user plus system time so far, over all threads.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// VmKiB reads a "VmXXX:" line of /proc/self/status in KiB.
long VmKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind(key, 0) == 0 is a prefix test; atol skips the padding and stops at " kB", so "VmRSS:\t
    // 20480 kB" gives 20480. If no line matches, the result is -1.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// Builds a synthetic manifest with one chunk digest per file. Digest bytes are i and i >> 8 cut to
// one byte, so i = 300 gives chunk bytes of 44 and file-hash bytes of 1, and the size is 1300.
Manifest BigManifest(std::size_t files) {
  Manifest m;
  m.TransferID = "01HGW2N7EHJ2M8QF0C0Z5R6T7V";
  m.CreatedAt = 1700000000;
  for (std::size_t i = 0; i < files; ++i) {
    FileEntry f;
    f.Path = "folder/sub/file-" + std::to_string(i) + ".dat";
    f.Size = 1000 + static_cast<std::int64_t>(i);
    f.Mode = 0644;
    f.Mtime = 1700000000;
    f.ChunkHashes = std::vector<Digest>{Digest(32, static_cast<std::uint8_t>(i))};
    f.FileHash = Digest(32, static_cast<std::uint8_t>(i >> 8));
    m.Files.push_back(std::move(f));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: engine_bench FILE [runs]");
  std::string file = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  // Resident memory before any hashing, as a baseline for the peaks below.
  long rss_before = VmKiB("VmRSS:");
  // The large starting values make the first run's figures win the std::min.
  double build_best = 1e9, build_cpu = 1e9;
  pb::engine::BuiltManifest built;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    auto r = pb::engine::BuildManifest({file});
    double s = Seconds(t0);
    // The CPU minimum is kept apart from the wall-time minimum, so the two best figures may come
    // from different runs.
    build_cpu = std::min(build_cpu, CpuSeconds() - c0);
    if (!r) Die(r.error().message());
    build_best = std::min(build_best, s);
    // Only the last run's manifest is kept; its single entry is the reference for both
    // verification and the single-thread pass.
    built = std::move(*r);
  }
  // VmHWM is the peak since the process started, so this figure covers every build run.
  long hwm_hashing = VmKiB("VmHWM:");
  const FileEntry& entry = built.manifest.Files[0];
  // For example, a 2 GiB file gives 2.0, and a best time of 0.5 s then prints 4 GiB/s.
  double gib = static_cast<double>(entry.Size) / (1 << 30);

  double verify_best = 1e9, verify_cpu = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    auto st = pb::engine::VerifyFile(file, entry);
    double s = Seconds(t0);
    verify_cpu = std::min(verify_cpu, CpuSeconds() - c0);
    if (!st) Die(st.error().message());
    verify_best = std::min(verify_best, s);
  }

  // The same read and both digests with every step on one thread.
  double single_best = 1e9, single_cpu = 1e9;
  {
    auto reader = pb::engine::FileReader::Open(file);
    if (!reader) Die(reader.error().message());
    // One pooled chunk buffer is leased here and reused by every single-thread run.
    pb::engine::ChunkBufLease buf;
    pb::engine::DigestPassHooks hooks;
    hooks.parallel = false;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      double c0 = CpuSeconds();
      auto d = pb::engine::DigestPass(*reader, entry.Size, buf.get(), hooks);
      double s = Seconds(t0);
      single_cpu = std::min(single_cpu, CpuSeconds() - c0);
      // The single-thread digest must equal the FileHash that the parallel BuildManifest produced;
      // any difference ends the benchmark.
      if (!d || *d != entry.FileHash) Die("single-thread pass disagrees");
      single_best = std::min(single_best, s);
    }
  }
  // This peak now also covers verification and the single-thread passes.
  long hwm_all = VmKiB("VmHWM:");

  // 131072 entries, so that encode and decode times reflect a large transfer.
  Manifest big = BigManifest(131072);
  double encode_best = 1e9, decode_best = 1e9;
  std::vector<std::uint8_t> bytes;
  // Best of five for each direction. The bytes kept from the last encode give the size printed as
  // manifest_131072_bytes.
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto b = big.Encode();
    encode_best = std::min(encode_best, Seconds(t0));
    if (!b) Die(b.error().message());
    bytes = std::move(*b);
    t0 = Clock::now();
    auto m = pb::engine::DecodeManifest(bytes);
    decode_best = std::min(decode_best, Seconds(t0));
    if (!m) Die(m.error().message());
  }

  std::printf("file_bytes=%lld\n", static_cast<long long>(entry.Size));
  std::printf("build_manifest_s=%.4f\nbuild_manifest_gibps=%.3f\n", build_best, gib / build_best);
  std::printf("verify_file_s=%.4f\nverify_file_gibps=%.3f\n", verify_best, gib / verify_best);
  std::printf("single_thread_pass_s=%.4f\nsingle_thread_pass_gibps=%.3f\n", single_best,
              gib / single_best);
  std::printf("build_manifest_cpu_s=%.4f\nverify_file_cpu_s=%.4f\nsingle_thread_pass_cpu_s=%.4f\n",
              build_cpu, verify_cpu, single_cpu);
  std::printf("rss_before_kib=%ld\nhwm_after_build_kib=%ld\nhwm_after_verify_kib=%ld\n", rss_before,
              hwm_hashing, hwm_all);
  // How many chunk buffers sit idle in the pool after all the passes.
  std::printf("idle_pool_buffers=%zu\n", pb::engine::IdleChunkBufs());
  std::printf("manifest_131072_bytes=%zu\nencode_ms=%.2f\ndecode_ms=%.2f\n", bytes.size(),
              encode_best * 1e3, decode_best * 1e3);
  return 0;
}
