#!/usr/bin/env bash
# Upload figures, in one run on loopback:
#   - Send of one 1 GiB file (hashing included) and of 10,000 files of 4 KiB
#     to the reference server (forked by upload_bench, fresh data folder each),
#   - scp of the same data to a throwaway sshd on 127.0.0.1 (own host key,
#     own authorized key, free port; stopped at the end),
#   - ngtcp2's example programs (gtlsserver/gtlsclient) moving the same 1 GiB.
# Prints throughputs, ratios and the client's peak memory (VmHWM).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
build=${BUILD_DIR:-build-bench}
streams=${STREAMS:-8}

need=()
command -v /usr/sbin/sshd >/dev/null || need+=(openssh-server)
command -v scp >/dev/null || need+=(openssh-client)
command -v gtlsserver >/dev/null || need+=(ngtcp2-server)
command -v gtlsclient >/dev/null || need+=(ngtcp2-client)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target upload_bench -j2 >/dev/null

work=$(mktemp -d /tmp/pb-bench-upload.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
rate() { python3 -c "import sys; print(f'{$1/1048576/$2:.1f}')"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
field() { sed -n "s/^$1=//p" "$2"; }

echo "preparing data in $work ..."
head -c 1073741824 /dev/urandom >"$work/big.bin"
python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    p = os.path.join(root, f"d{d:02d}")
    os.makedirs(p)
    for f in range(100):
        with open(os.path.join(p, f"f{f:02d}.bin"), "wb") as fh:
            fh.write(os.urandom(4096))
PY
cat "$work/big.bin" >/dev/null
big_bytes=1073741824
many_bytes=$((10000 * 4096))

# Parcelbeacon upload.
"$build/bench/upload_bench" --server-dir "$work/srv-big" --streams "$streams" "$work/big.bin" \
  >"$work/pb-big.txt"
rm -rf "$work/srv-big"
"$build/bench/upload_bench" --server-dir "$work/srv-many" --streams "$streams" "$work/many" \
  >"$work/pb-many.txt"
pb_big_s=$(field seconds "$work/pb-big.txt")
pb_many_s=$(field seconds "$work/pb-many.txt")

# scp to a throwaway sshd on loopback.
mkdir -p "$work/ssh" "$work/scp-dst" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
chmod 600 "$work/ssh/authorized_keys"
ssh_port=$(free_port)
/usr/sbin/sshd -D -e -f /dev/null -p "$ssh_port" -h "$work/ssh/host_key" \
  -o ListenAddress=127.0.0.1 -o AuthorizedKeysFile="$work/ssh/authorized_keys" \
  -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o UsePAM=no \
  -o PermitRootLogin=prohibit-password -o StrictModes=no -o PidFile=none \
  -o "Subsystem=sftp internal-sftp" \
  2>"$work/sshd.log" &
pids+=($!)
ssh_opts=(-i "$work/ssh/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes -o LogLevel=ERROR)
for _ in $(seq 100); do
  ssh "${ssh_opts[@]}" -p "$ssh_port" root@127.0.0.1 true 2>/dev/null && break
  sleep 0.1
done
t0=$(now)
scp -q "${ssh_opts[@]}" -P "$ssh_port" "$work/big.bin" "root@127.0.0.1:$work/scp-dst/"
t1=$(now)
scp -q -r "${ssh_opts[@]}" -P "$ssh_port" "$work/many" "root@127.0.0.1:$work/scp-dst/"
t2=$(now)
scp_big_s=$(python3 -c "print($t1-$t0)")
scp_many_s=$(python3 -c "print($t2-$t1)")
rm -rf "$work/scp-dst"

# ngtcp2's example programs: HTTP/3 download of the same 1 GiB.
mkdir -p "$work/htdocs" "$work/ngdl"
ln "$work/big.bin" "$work/htdocs/big.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/ng.key" -out "$work/ng.crt" 2>/dev/null
ng_port=$(free_port)
gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$ng_port" "$work/ng.key" "$work/ng.crt" \
  >/dev/null 2>&1 &
pids+=($!)
sleep 0.3
t0=$(now)
gtlsclient -q --exit-on-all-streams-close --download="$work/ngdl" 127.0.0.1 "$ng_port" \
  "https://127.0.0.1:$ng_port/big.bin" >/dev/null 2>&1 || true
t1=$(now)
ng_got=$(stat -c %s "$work/ngdl/big.bin" 2>/dev/null || echo 0)
ng_s=$(python3 -c "print($t1-$t0)")

pb_big_rate=$(rate $big_bytes "$pb_big_s")
pb_many_rate=$(rate $many_bytes "$pb_many_s")
scp_big_rate=$(rate $big_bytes "$scp_big_s")
scp_many_rate=$(rate $many_bytes "$scp_many_s")
ng_rate=$(rate "$ng_got" "$ng_s")

echo
echo "upload on loopback, $(nproc) cores, $streams streams"
printf '%-44s %10s %10s\n' "" "seconds" "MiB/s"
printf '%-44s %10.2f %10s\n' "parcelbeacon 1 GiB (hashing included)" "$pb_big_s" "$pb_big_rate"
printf '%-44s %10.2f %10s\n' "  of which hashing" "$(field hash_seconds "$work/pb-big.txt")" ""
printf '%-44s %10.2f %10s\n' "scp 1 GiB" "$scp_big_s" "$scp_big_rate"
printf '%-44s %10.2f %10s\n' "ngtcp2 gtlsclient/gtlsserver 1 GiB (H3 GET)" "$ng_s" "$ng_rate"
printf '%-44s %10.2f %10s\n' "parcelbeacon 10,000 x 4 KiB" "$pb_many_s" "$pb_many_rate"
printf '%-44s %10.2f %10s\n' "scp -r 10,000 x 4 KiB" "$scp_many_s" "$scp_many_rate"
[ "$ng_got" = "$big_bytes" ] || echo "note: gtlsclient fetched $ng_got bytes, not $big_bytes"
echo
echo "ratio parcelbeacon/scp, 1 GiB:         $(ratio "$pb_big_rate" "$scp_big_rate")  (target >= 1.5)"
echo "ratio parcelbeacon/ngtcp2 examples:    $(ratio "$pb_big_rate" "$ng_rate")"
echo "ratio parcelbeacon/scp, 10,000 files:  $(ratio "$pb_many_rate" "$scp_many_rate")"
echo "client peak memory (VmHWM), 1 GiB:     $(($(field vmhwm_kib "$work/pb-big.txt") / 1024)) MiB  (target < 160)"
echo "client peak memory (VmHWM), 10k files: $(($(field vmhwm_kib "$work/pb-many.txt") / 1024)) MiB"
