#!/usr/bin/env bash
# Builds and runs the whole test suite under ASan+UBSan, then under TSan.
# Usage: scripts/sanitize.sh [asan|tsan|both]   (default both)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
which=${1:-both}
run() {
  local dir=$1 opt=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -D"$opt"=ON -DPB_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  dbus-run-session -- bash scripts/with-keyring.sh \
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
[[ $which == asan || $which == both ]] && run build-asan PB_SANITIZE
[[ $which == tsan || $which == both ]] && run build-tsan PB_TSAN
echo "sanitizer runs passed"
