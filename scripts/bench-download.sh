#!/usr/bin/env bash
# Download figures on loopback:
#   - Get of one 1 GiB file with 1 and with 4 connections, and of 10,000 files
#     of 4 KiB, from the reference server (forked by download_bench, fresh data
#     folder each; every chunk checked, every file flushed and verified),
#   - scp of the same data from a throwaway sshd on 127.0.0.1 (own host key,
#     own authorized key, free port; stopped at the end),
#   - ngtcp2's example programs (gtlsserver/gtlsclient) moving the same 1 GiB.
# The contenders take turns, REPS rounds (default 3), and the medians are
# printed. Besides throughput it prints the CPU seconds the whole machine
# spent per run (client and server together) and the client's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
source scripts/bench-lib.sh
build=${BUILD_DIR:-build-bench}
reps=${REPS:-3}
install_bench_tools

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPB_TESTS=OFF >/dev/null
cmake --build "$build" --target download_bench -j2 >/dev/null

start_work download
make_data
start_contenders

# A fresh server folder and destination for each run.
pb_get() {  # name connections path
  rm -rf "$work/srv" "$work/dst"
  timed "$build/bench/download_bench" --server-dir "$work/srv" --dest "$work/dst" \
    --connections "$2" "$3" >"$work/pb-$1.txt"
  rm -rf "$work/srv" "$work/dst"
}
scp_get() {  # path [-r]
  mkdir -p "$work/scp-dst"
  timed scp -q ${2:-} "${ssh_opts[@]}" -P "$ssh_port" "root@127.0.0.1:$1" "$work/scp-dst/"
  rm -rf "$work/scp-dst"
}

big1=() big1_cpu=() big1_ccpu=() big1_hwm=() big1_verify=() big4=() big4_cpu=() big4_ccpu=() big4_hwm=()
many=() many_cpu=() many_ccpu=() many_hwm=() scp_big=() scp_big_cpu=() scp_big_ccpu=()
scp_many=() scp_many_cpu=() scp_many_ccpu=() ng=() ng_cpu=() ng_ccpu=()
for round in $(seq "$reps"); do
  echo "round $round of $reps ..."
  pb_get big1 1 "$work/src/big.bin"
  big1+=("$(field seconds "$work/pb-big1.txt")") big1_cpu+=("$(field machine_cpu_seconds "$work/pb-big1.txt")")
  big1_ccpu+=("$(field client_cpu_seconds "$work/pb-big1.txt")")
  big1_hwm+=("$(($(field vmhwm_kib "$work/pb-big1.txt") / 1024))")
  big1_verify+=("$(field verify_seconds "$work/pb-big1.txt")")
  streams1=$(field max_streams "$work/pb-big1.txt")
  scp_get "$work/src/big.bin"
  scp_big+=("$t_seconds") scp_big_cpu+=("$t_cpu") scp_big_ccpu+=("$t_client_cpu")
  pb_get big4 4 "$work/src/big.bin"
  big4+=("$(field seconds "$work/pb-big4.txt")") big4_cpu+=("$(field machine_cpu_seconds "$work/pb-big4.txt")")
  big4_ccpu+=("$(field client_cpu_seconds "$work/pb-big4.txt")")
  big4_hwm+=("$(($(field vmhwm_kib "$work/pb-big4.txt") / 1024))")
  ngtcp2_fetch big.bin "$big_bytes"
  ng+=("$t_seconds") ng_cpu+=("$t_cpu") ng_ccpu+=("$t_client_cpu")
  pb_get many 1 "$work/src/many"
  many+=("$(field seconds "$work/pb-many.txt")") many_cpu+=("$(field machine_cpu_seconds "$work/pb-many.txt")")
  many_ccpu+=("$(field client_cpu_seconds "$work/pb-many.txt")")
  many_hwm+=("$(($(field vmhwm_kib "$work/pb-many.txt") / 1024))")
  scp_get "$work/src/many" -r
  scp_many+=("$t_seconds") scp_many_cpu+=("$t_cpu") scp_many_ccpu+=("$t_client_cpu")
done

m_big1=$(median "${big1[@]}") m_big4=$(median "${big4[@]}") m_many=$(median "${many[@]}")
m_scp_big=$(median "${scp_big[@]}") m_scp_many=$(median "${scp_many[@]}") m_ng=$(median "${ng[@]}")
big1_rate=$(rate $big_bytes "$m_big1")
big4_rate=$(rate $big_bytes "$m_big4")
many_rate=$(rate $many_bytes "$m_many")
scp_big_rate=$(rate $big_bytes "$m_scp_big")
scp_many_rate=$(rate $many_bytes "$m_scp_many")
ng_rate=$(rate $big_bytes "$m_ng")

echo
echo "download on loopback, $(nproc) cores; medians of $reps rounds"
echo "(parcelbeacon: every chunk checked, every file flushed to disk and verified;"
echo " machine CPU s: the whole machine busy during the timed part, client and server together;"
echo " client CPU s: the receiving process alone, ssh included for scp)"
row_header
row "parcelbeacon 1 GiB, 1 connection" "$m_big1" "$big1_rate" "$(median "${big1_cpu[@]}")" \
  "$(median "${big1_ccpu[@]}")" "${big1[*]}"
subrow "  of which flushing and verifying" "$(median "${big1_verify[@]}")"
row "parcelbeacon 1 GiB, 4 connections" "$m_big4" "$big4_rate" "$(median "${big4_cpu[@]}")" \
  "$(median "${big4_ccpu[@]}")" "${big4[*]}"
row "scp 1 GiB" "$m_scp_big" "$scp_big_rate" "$(median "${scp_big_cpu[@]}")" \
  "$(median "${scp_big_ccpu[@]}")" "${scp_big[*]}"
row "ngtcp2 gtlsclient/gtlsserver 1 GiB (H3 GET)" "$m_ng" "$ng_rate" "$(median "${ng_cpu[@]}")" \
  "$(median "${ng_ccpu[@]}")" "${ng[*]}"
row "parcelbeacon 10,000 x 4 KiB, 1 connection" "$m_many" "$many_rate" \
  "$(median "${many_cpu[@]}")" "$(median "${many_ccpu[@]}")" "${many[*]}"
row "scp -r 10,000 x 4 KiB" "$m_scp_many" "$scp_many_rate" "$(median "${scp_many_cpu[@]}")" \
  "$(median "${scp_many_ccpu[@]}")" "${scp_many[*]}"
echo
echo "ratio parcelbeacon/scp, 1 GiB, 1 connection:   $(ratio "$big1_rate" "$scp_big_rate")  (target >= 1.5)"
echo "ratio parcelbeacon/scp, 1 GiB, 4 connections:  $(ratio "$big4_rate" "$scp_big_rate")  (target >= 1.5)"
echo "ratio parcelbeacon/ngtcp2 examples, 1 conn:    $(ratio "$big1_rate" "$ng_rate")"
echo "ratio parcelbeacon/scp, 10,000 files:          $(ratio "$many_rate" "$scp_many_rate")"
echo "client peak memory (VmHWM), 1 GiB, 1 conn:     $(median "${big1_hwm[@]}") MiB  ($streams1 data streams: target < $((8 * streams1 + 64)) MiB)"
echo "client peak memory (VmHWM), 1 GiB, 4 conns:    $(median "${big4_hwm[@]}") MiB  ($((4 * streams1)) data streams: target < $((4 * 8 * streams1 + 64)) MiB)"
echo "client peak memory (VmHWM), 10,000 files:      $(median "${many_hwm[@]}") MiB"
