#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# The credential-store tests need a session bus and an unlocked keyring:
# the run happens inside dbus-run-session with a fresh gnome-keyring-daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
exec dbus-run-session -- bash scripts/with-keyring.sh \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
