#!/usr/bin/env bash
# Builds the wire and CBOR fuzz targets with clang (ASan + UBSan + libFuzzer)
# and runs one of them. Usage: scripts/fuzz-wire.sh [fuzz_wire|fuzz_cbor] [seconds]
#
# clang up to 16 leaves __cpp_concepts at 201907L, so libstdc++ 12 hides
# std::expected; clang 16 implements what <expected> needs (conditionally
# trivial special members), so the macro is raised for this build. clang 14
# lacks that feature and can't build the project.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-fuzz_wire}"
seconds="${2:-600}"
build="$root/build-fuzz-wire"
corpus_name="${target#fuzz_}"
cc=clang-16
cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "needs clang-16 and libclang-rt-16-dev" >&2; exit 1; }
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DPB_FUZZ=ON -DPB_TESTS=OFF -DPB_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" --target "$target" -j2
work="$build/corpus-$corpus_name"
mkdir -p "$work"
"$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$root/fuzz/corpus/$corpus_name"
