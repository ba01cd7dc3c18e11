#!/usr/bin/env bash
# QUIC transport figures: 1 GiB over one connection with 8 streams, client to
# server and server to client (quic_bench), beside ngtcp2's own example
# programs gtlsserver/gtlsclient fetching the same 1 GiB file by HTTP/3 on
# loopback. Prints MB/s (10^6 bytes), CPU seconds per GiB and the ratio.
#   BYTES=... to move another amount; BUILD_DIR=... for the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
build=${BUILD_DIR:-build-bench}
bytes=${BYTES:-1073741824}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPB_TESTS=OFF >/dev/null
cmake --build "$build" --target quic_bench -j2 >/dev/null

work=$(mktemp -d)
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/tmpl" <<'T'
cn = "localhost"
dns_name = "localhost"
ip_address = "127.0.0.1"
expiration_days = 30
tls_www_server
signing_key
T
certtool --generate-privkey --key-type=ecdsa --outfile "$work/key.pem" >/dev/null 2>&1
certtool --generate-self-signed --load-privkey "$work/key.pem" --template "$work/tmpl" \
  --outfile "$work/cert.pem" >/dev/null 2>&1

echo "== pb quic (one connection, 8 streams, $bytes bytes each way)"
ours=$("$build/bench/quic_bench" --cert "$work/cert.pem" --key "$work/key.pem" --bytes "$bytes" --streams 8)
echo "$ours"

echo "== ngtcp2 examples gtlsserver/gtlsclient (HTTP/3 GET of $bytes bytes)"
if ! command -v gtlsserver >/dev/null || ! command -v gtlsclient >/dev/null; then
  echo "gtlsserver/gtlsclient missing: scripts/install-deps.sh installs ngtcp2-server and ngtcp2-client"
  exit 1
fi
mkdir -p "$work/htdocs"
truncate -s "$bytes" "$work/htdocs/file"
port=$((20000 + RANDOM % 20000))
gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
server_pid=$!
sleep 0.5
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
s0=$(cpu_of "$server_pid")
t0=$(date +%s.%N)
/usr/bin/time -f "%U %S" -o "$work/client.time" \
  gtlsclient -q --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/file" >/dev/null 2>&1
t1=$(date +%s.%N)
s1=$(cpu_of "$server_pid")
read -r cu cs <"$work/client.time"
awk -v b="$bytes" -v t0="$t0" -v t1="$t1" -v cu="$cu" -v cs="$cs" -v s0="$s0" -v s1="$s1" -v tk="$ticks" '
  BEGIN {
    secs = t1 - t0; gib = b / 1073741824;
    cpu = cu + cs + (s1 - s0) / tk;
    printf "gtlsserver->gtlsclient down: %.1f MB/s, %.2f s, CPU %.2f s/GiB\n", b / secs / 1e6, secs, cpu / gib;
    print b / secs / 1e6 > "/dev/stderr"
  }' 2>"$work/example.rate"
example=$(cat "$work/example.rate")

echo "== ratio (ours / examples)"
echo "$ours" | awk -v ex="$example" '{ for (i = 1; i <= NF; i++) if ($i == "MB/s,") printf "%s %s %.2fx\n", $1, $2, $(i - 1) / ex }'
