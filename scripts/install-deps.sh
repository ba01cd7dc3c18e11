#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt skips what is already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  librust-blake3-dev libutf8proc-dev nlohmann-json3-dev liburiparser-dev
  libcurl4-gnutls-dev libsecret-1-dev libglib2.0-dev libglib2.0-bin gnome-keyring dbus dbus-x11
  libmicrohttpd-dev libsodium-dev
  python3 b3sum
  clang-16 libclang-rt-16-dev
  ngtcp2-server ngtcp2-client
  openssh-server openssh-client
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
