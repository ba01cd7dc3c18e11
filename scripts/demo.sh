#!/usr/bin/env bash
# The whole flow, headless: start a local reference server, add it as a saved
# server (fingerprint checked, API key piped on stdin), send a sample folder,
# get it back twice (share link, then deep link), compare with diff -r, remove
# the server and stop it. Runs in its own session bus with a fresh keyring and
# a temporary HOME, so the user's own settings and keys are never touched.
# Usage: scripts/demo.sh   (after a build; BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

if [ -z "${PB_DEMO_SESSION:-}" ]; then
  export PB_DEMO_SESSION=1
  exec dbus-run-session -- bash scripts/with-keyring.sh bash "$0" "$@"
fi

cli=$build/src/cli/parcelbeacon-cli
server=$build/src/server/parcelbeacon-server
for b in "$cli" "$server"; do
  [ -x "$b" ] || { echo "demo: $b is not built (run scripts/run.sh)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/pb-demo.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

step "start a reference server on a free loopback port"
data=$tmp/server-data
key=$("$server" key create --data "$data")
"$server" serve --listen 127.0.0.1:0 --data "$data" >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^fingerprint:' "$tmp/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
cat "$tmp/server.log"
port=$(sed -n 's/.*port \([0-9][0-9]*\)$/\1/p' "$tmp/server.log")
addr=127.0.0.1:$port
operator_fp=$(sed -n 's/^fingerprint: //p' "$tmp/server.log")

step "fetch the certificate fingerprint and compare it with the operator's"
fp=$("$cli" fingerprint "$addr")
echo "$fp"
[ "$fp" = "$operator_fp" ] || { echo "demo: fingerprint mismatch" >&2; exit 1; }

step "save the server (the API key goes in on stdin, never on the command line)"
printf '%s\n' "$key" | "$cli" servers add demo "$addr" --fingerprint "$fp"
"$cli" servers list

step "make a sample folder"
sample=$tmp/sample
mkdir -p "$sample/docs/nested"
head -c $((20 * 1024 * 1024 + 12345)) /dev/urandom >"$sample/video.bin"  # three chunks
printf 'hello from parcelbeacon\n' >"$sample/docs/readme.txt"
printf 'caf\xc3\xa9\n' >"$sample/docs/nested/"$'caf\xc3\xa9'.txt
: >"$sample/empty.txt"
ls -lR "$sample"

step "send it"
link=$("$cli" send "$sample" --server demo --title "demo folder")
echo "share link: $link"

step "get it back over one connection and verify"
"$cli" get "$link" --dest "$tmp/received" --connections 1
diff -r "$sample" "$tmp/received/sample"
echo "diff -r: identical"

step "get it again through a parcelbeacon:// deep link, over four connections"
deep="parcelbeacon://open?u=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$link")&pin=$fp"
echo "$deep"
"$cli" get "$deep" --dest "$tmp/received2" --connections 4 --json | tail -n 1
diff -r "$sample" "$tmp/received2/sample"
echo "diff -r: identical"

step "remove the server and stop it"
"$cli" servers remove "$addr"
kill "$server_pid"
wait "$server_pid" || true
server_pid=

printf '\ndemo passed\n'
