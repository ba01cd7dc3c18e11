#!/usr/bin/env bash
# Wire figures: encode and decode rates of ChunkHeader frames and of a
# ChunkAck of 10,000 references (frames per second, references per second).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPB_TESTS=OFF >/dev/null
cmake --build "$build" --target wire_bench -j2 >/dev/null
"$build/bench/wire_bench" --benchmark_min_time=0.5 --benchmark_counters_tabular=true "$@"
