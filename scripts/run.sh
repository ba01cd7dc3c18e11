#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the command-line
# client and the reference server, and runs the headless demo (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target parcelbeacon-cli parcelbeacon-server -j"$(nproc)"
BUILD_DIR=$build exec bash scripts/demo.sh
