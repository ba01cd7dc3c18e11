#!/usr/bin/env bash
# Builds the manifest fuzz target with clang 16 (ASan + UBSan + libFuzzer) and
# runs it. Usage: scripts/fuzz-engine.sh [seconds]   (default 600)
# The compiler flags are those of scripts/fuzz-wire.sh (clang 16 with
# libstdc++ 12 needs __cpp_concepts raised to see std::expected).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="$root/build-fuzz-engine"
command -v clang++-16 >/dev/null || { echo "needs clang-16 and libclang-rt-16-dev" >&2; exit 1; }
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DPB_FUZZ=ON -DPB_TESTS=OFF \
  -DPB_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" --target fuzz_manifest -j2
work="$build/corpus-manifest"
mkdir -p "$work"
"$build/fuzz/fuzz_manifest" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$root/fuzz/corpus/manifest"
