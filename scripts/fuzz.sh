#!/usr/bin/env bash
# Builds one libFuzzer target with clang 16 (ASan + UBSan) and runs it on its
# seed corpus. Usage: scripts/fuzz.sh [fuzz_manifest|fuzz_wire|fuzz_cbor] [seconds]
#
# clang up to 16 leaves __cpp_concepts at 201907L, so libstdc++ 12 hides
# std::expected; clang 16 implements what <expected> needs, so the macro is
# raised for this build. clang 14 lacks that feature and can't build the project.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-fuzz_manifest}"
seconds="${2:-600}"
case $target in
  fuzz_manifest | fuzz_wire | fuzz_cbor) ;;
  *) echo "usage: scripts/fuzz.sh [fuzz_manifest|fuzz_wire|fuzz_cbor] [seconds]" >&2; exit 2 ;;
esac
bash "$root/scripts/install-deps.sh" fuzz
build="$root/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DPB_FUZZ=ON -DPB_TESTS=OFF \
  -DPB_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" --target "$target" -j"$(nproc)"
name="${target#fuzz_}"
work="$build/corpus-$name"
mkdir -p "$work"
"$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$root/fuzz/corpus/$name"
