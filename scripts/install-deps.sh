#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; with "bench" or
# "fuzz" also those of the benchmarks (b3sum, ngtcp2's example programs, an
# sshd for scp) or of the fuzz build (clang 16 with libFuzzer).
# Safe to run again: apt skips what is already there.
# Usage: scripts/install-deps.sh [bench] [fuzz]
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  librust-blake3-dev libutf8proc-dev nlohmann-json3-dev liburiparser-dev
  libcurl4-gnutls-dev libsecret-1-dev libglib2.0-dev libglib2.0-bin gnome-keyring dbus dbus-x11
  libmicrohttpd-dev libsodium-dev
  python3
)
for group in "$@"; do
  case $group in
    bench) packages+=(b3sum ngtcp2-server ngtcp2-client openssh-server openssh-client openssl time) ;;
    fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    *) echo "install-deps.sh: unknown group $group (bench, fuzz)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
