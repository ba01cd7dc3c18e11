#!/usr/bin/env bash
# Engine figures: BuildManifest and VerifyFile throughput on a 1 GiB file in
# the page cache beside `b3sum --num-threads 1` on the same file, peak memory
# while hashing, and DecodeManifest / Encode time for 131,072 files.
# Usage: scripts/bench-engine.sh [runs]   (best of runs, default 3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" bench
runs="${1:-3}"
build="${BUILD_DIR:-$root/build-bench}"
command -v b3sum >/dev/null || { echo "needs b3sum (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPB_TESTS=OFF >/dev/null
cmake --build "$build" --target engine_bench -j2 >/dev/null

dir=/dev/shm
[ -w "$dir" ] || dir="${TMPDIR:-/tmp}"
file="$(mktemp "$dir/pb-engine-bench.XXXXXX")"
trap 'rm -f "$file"' EXIT
head -c 1073741824 /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

# Wall and CPU seconds (user + system) of b3sum, best of runs.
b3_best=""
b3_cpu=""
TIMEFORMAT='%R %U %S'
for _ in $(seq "$runs"); do
  read -r wall user sys < <({ time b3sum --num-threads 1 "$file" >/dev/null; } 2>&1)
  b3_best=$(awk -v s="$wall" -v best="$b3_best" 'BEGIN { print (best == "" || s < best) ? s : best }')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  b3_cpu=$(awk -v s="$cpu" -v best="$b3_cpu" 'BEGIN { print (best == "" || s < best) ? s : best }')
done

out="$("$build/bench/engine_bench" "$file" "$runs")"
get() { echo "$out" | sed -n "s/^$1=//p"; }
b3_gibps=$(awk -v s="$b3_best" 'BEGIN { print 1 / s }')
ratio() { awk -v a="$1" -v b="$b3_gibps" 'BEGIN { print a / b }'; }
printf 'b3sum --num-threads 1:   %6.3f GiB/s (%.3f s, cpu %.3f s)\n' "$b3_gibps" "$b3_best" "$b3_cpu"
printf 'BuildManifest:           %6.3f GiB/s (%.3f s, cpu %.3f s)  ratio to b3sum %.2f\n' \
  "$(get build_manifest_gibps)" "$(get build_manifest_s)" "$(get build_manifest_cpu_s)" \
  "$(ratio "$(get build_manifest_gibps)")"
printf 'VerifyFile:              %6.3f GiB/s (%.3f s, cpu %.3f s)  ratio to b3sum %.2f\n' \
  "$(get verify_file_gibps)" "$(get verify_file_s)" "$(get verify_file_cpu_s)" \
  "$(ratio "$(get verify_file_gibps)")"
printf 'both digests, 1 thread:  %6.3f GiB/s (%.3f s, cpu %.3f s)  ratio to b3sum %.2f\n' \
  "$(get single_thread_pass_gibps)" "$(get single_thread_pass_s)" "$(get single_thread_pass_cpu_s)" \
  "$(ratio "$(get single_thread_pass_gibps)")"
printf 'peak memory while hashing: %d KiB above the %d KiB at start (VmHWM %d KiB), %d idle pool buffers\n' \
  "$(( $(get hwm_after_build_kib) - $(get rss_before_kib) ))" "$(get rss_before_kib)" \
  "$(get hwm_after_build_kib)" "$(get idle_pool_buffers)"
printf 'manifest of 131072 files: %d bytes, Encode %.1f ms, DecodeManifest %.1f ms\n' \
  "$(get manifest_131072_bytes)" "$(get encode_ms)" "$(get decode_ms)"
