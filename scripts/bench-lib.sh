# Sourced by the transfer benchmarks: tools, a scratch folder with the test
# data, a throwaway sshd and ngtcp2 server on loopback, and helpers for
# timing, CPU accounting and arithmetic. start_work sets `work` and `pids`
# (processes killed at exit); everything else uses them.

# start_work NAME: a fresh scratch folder in $work, removed at exit together
# with the processes listed in pids.
start_work() {
  work=$(mktemp -d "/tmp/pb-bench-$1.XXXXXX")
  pids=()
  trap cleanup_work EXIT
}
cleanup_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# make_data: $work/src/big.bin (1 GiB of random bytes, read once so it is
# cached) and $work/src/many (10,000 files of 4 KiB in 100 folders); sets
# big_bytes and many_bytes.
make_data() {
  echo "preparing data in $work ..."
  mkdir -p "$work/src"
  big_bytes=1073741824
  many_bytes=$((10000 * 4096))
  head -c "$big_bytes" /dev/urandom >"$work/src/big.bin"
  python3 - "$work/src/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    p = os.path.join(root, f"d{d:02d}")
    os.makedirs(p)
    for f in range(100):
        with open(os.path.join(p, f"f{f:02d}.bin"), "wb") as fh:
            fh.write(os.urandom(4096))
PY
  cat "$work/src/big.bin" >/dev/null
}

# start_contenders: the sshd for scp and ngtcp2's example server serving
# big.bin (see start_sshd and start_ngtcp2_server).
start_contenders() {
  start_sshd
  mkdir -p "$work/htdocs"
  ln "$work/src/big.bin" "$work/htdocs/big.bin"
  start_ngtcp2_server "$work/htdocs"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
rate() { python3 -c "print(f'{$1/1048576/$2:.1f}')"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
field() { sed -n "s/^$1=//p" "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# busy_cpu: CPU seconds the whole machine has spent busy so far (user, nice,
# system, irq, softirq): client and server processes both count.
busy_cpu() { awk '/^cpu /{printf "%.2f\n", ($2+$3+$4+$7+$8)/100}' /proc/stat; }

install_bench_tools() {
  local need=()
  command -v /usr/sbin/sshd >/dev/null || need+=(openssh-server)
  command -v scp >/dev/null || need+=(openssh-client)
  command -v gtlsserver >/dev/null || need+=(ngtcp2-server)
  command -v gtlsclient >/dev/null || need+=(ngtcp2-client)
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# start_sshd: an sshd on 127.0.0.1 with its own host key and authorized key,
# on a free port; sets ssh_port and ssh_opts.
start_sshd() {
  mkdir -p "$work/ssh" /run/sshd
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
    ssh "${ssh_opts[@]}" -p "$ssh_port" root@127.0.0.1 true 2>/dev/null && return 0
    sleep 0.1
  done
  echo "sshd did not start" >&2
  return 1
}

# start_ngtcp2_server DOCROOT: ngtcp2's example HTTP/3 server with a fresh
# certificate, on a free port; sets ng_port.
start_ngtcp2_server() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -keyout "$work/ng.key" -out "$work/ng.crt" 2>/dev/null
  ng_port=$(free_port)
  gtlsserver -q -d "$1" 127.0.0.1 "$ng_port" "$work/ng.key" "$work/ng.crt" >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.3
}

# ngtcp2_fetch NAME BYTES: one timed HTTP/3 GET of NAME from that server
# (sets t_seconds and t_cpu); says so if fewer than BYTES arrived.
ngtcp2_fetch() {
  rm -rf "$work/ngdl" && mkdir -p "$work/ngdl"
  timed gtlsclient -q --exit-on-all-streams-close --download="$work/ngdl" 127.0.0.1 "$ng_port" \
    "https://127.0.0.1:$ng_port/$1" >/dev/null 2>&1 || true
  local got
  got=$(stat -c %s "$work/ngdl/$1" 2>/dev/null || echo 0)
  [ "$got" = "$2" ] || echo "note: gtlsclient fetched $got bytes, not $2"
  rm -rf "$work/ngdl"
}

# timed CMD...: runs CMD after flushing dirty pages (so no run pays for the
# previous one's writeback) and after SETTLE seconds (default 8) of rest;
# sets t_seconds (wall), t_cpu (machine busy) and t_client_cpu (CMD and the
# children it waited for, e.g. scp's ssh).
# The rest is for fairness on virtual machines that hand freed memory back to
# the host after a few seconds: there, writing into the page cache costs about
# ten times more once that has happened, so without it whichever contender
# runs just after another one's 1 GiB was deleted gets the cheap pages.
timed() {
  sync
  sleep "${SETTLE:-8}"
  local c0 t0 rc=0
  c0=$(busy_cpu)
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/time.txt" "$@" || rc=$?
  t_seconds=$(calc "round($(now) - $t0, 2)")
  t_cpu=$(calc "round($(busy_cpu) - $c0, 2)")
  t_client_cpu=$(awk '{printf "%.2f\n", $(NF-1) + $NF}' "$work/time.txt" | tail -1)
  return $rc
}

# The figures table: row LABEL SECONDS MIB/S MACHINE-CPU CLIENT-CPU ALL-SECONDS.
row_header() {
  printf '%-46s %8s %8s %8s %8s   %s\n' "" "seconds" "MiB/s" "machine" "client" "all seconds"
}
row() { printf '%-46s %8.2f %8s %8s %8s   %s\n' "$@"; }
subrow() { printf '%-46s %8.2f\n' "$@"; }
