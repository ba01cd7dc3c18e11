#!/usr/bin/env bash
# Upload figures on loopback:
#   - Send of one 1 GiB file (hashing included) and of 10,000 files of 4 KiB
#     to the reference server (forked by upload_bench, fresh data folder each),
#   - scp of the same data to a throwaway sshd on 127.0.0.1 (own host key,
#     own authorized key, free port; stopped at the end),
#   - ngtcp2's example programs (gtlsserver/gtlsclient) moving the same 1 GiB.
# The contenders take turns, REPS rounds (default 3), and the medians are
# printed: on a small shared machine one run alone says little. Besides
# throughput it prints the CPU seconds the whole machine spent per run
# (client and server together) and the client's peak memory (VmHWM).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
source scripts/bench-lib.sh
build=${BUILD_DIR:-build-bench}
streams=${STREAMS:-8}
reps=${REPS:-3}
install_bench_tools

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target upload_bench -j2 >/dev/null

start_work upload
make_data
start_contenders

pb_upload() {  # name path
  rm -rf "$work/srv"
  timed "$build/bench/upload_bench" --server-dir "$work/srv" --streams "$streams" "$2" \
    >"$work/pb-$1.txt"
  rm -rf "$work/srv"
}
scp_upload() {  # path [-r]
  mkdir -p "$work/scp-dst"
  timed scp -q ${2:-} "${ssh_opts[@]}" -P "$ssh_port" "$1" "root@127.0.0.1:$work/scp-dst/"
  rm -rf "$work/scp-dst"
}

pb_big=() pb_big_cpu=() pb_big_ccpu=() pb_hash=() pb_hwm=() scp_big=() scp_big_cpu=() scp_big_ccpu=()
ng=() ng_cpu=() ng_ccpu=() pb_many=() pb_many_cpu=() pb_many_ccpu=() pb_many_hwm=()
scp_many=() scp_many_cpu=() scp_many_ccpu=()
for round in $(seq "$reps"); do
  echo "round $round of $reps ..."
  pb_upload big "$work/src/big.bin"
  pb_big+=("$(field seconds "$work/pb-big.txt")") pb_big_cpu+=("$(field machine_cpu_seconds "$work/pb-big.txt")")
  pb_big_ccpu+=("$(field client_cpu_seconds "$work/pb-big.txt")")
  pb_hash+=("$(field hash_seconds "$work/pb-big.txt")")
  pb_hwm+=("$(($(field vmhwm_kib "$work/pb-big.txt") / 1024))")
  scp_upload "$work/src/big.bin"
  scp_big+=("$t_seconds") scp_big_cpu+=("$t_cpu") scp_big_ccpu+=("$t_client_cpu")
  ngtcp2_fetch big.bin "$big_bytes"
  ng+=("$t_seconds") ng_cpu+=("$t_cpu") ng_ccpu+=("$t_client_cpu")
  pb_upload many "$work/src/many"
  pb_many+=("$(field seconds "$work/pb-many.txt")") pb_many_cpu+=("$(field machine_cpu_seconds "$work/pb-many.txt")")
  pb_many_ccpu+=("$(field client_cpu_seconds "$work/pb-many.txt")")
  pb_many_hwm+=("$(($(field vmhwm_kib "$work/pb-many.txt") / 1024))")
  scp_upload "$work/src/many" -r
  scp_many+=("$t_seconds") scp_many_cpu+=("$t_cpu") scp_many_ccpu+=("$t_client_cpu")
done

m_pb_big=$(median "${pb_big[@]}") m_scp_big=$(median "${scp_big[@]}") m_ng=$(median "${ng[@]}")
m_pb_many=$(median "${pb_many[@]}") m_scp_many=$(median "${scp_many[@]}")
pb_big_rate=$(rate $big_bytes "$m_pb_big")
scp_big_rate=$(rate $big_bytes "$m_scp_big")
ng_rate=$(rate $big_bytes "$m_ng")
pb_many_rate=$(rate $many_bytes "$m_pb_many")
scp_many_rate=$(rate $many_bytes "$m_scp_many")

echo
echo "upload on loopback, $(nproc) cores, $streams streams; medians of $reps rounds"
echo "(machine CPU s: the whole machine busy during the timed part, client and server together;"
echo " client CPU s: the sending process alone, ssh included for scp)"
row_header
row "parcelbeacon 1 GiB (hashing included)" "$m_pb_big" "$pb_big_rate" \
  "$(median "${pb_big_cpu[@]}")" "$(median "${pb_big_ccpu[@]}")" "${pb_big[*]}"
subrow "  of which hashing" "$(median "${pb_hash[@]}")"
row "scp 1 GiB" "$m_scp_big" "$scp_big_rate" "$(median "${scp_big_cpu[@]}")" \
  "$(median "${scp_big_ccpu[@]}")" "${scp_big[*]}"
row "ngtcp2 gtlsclient/gtlsserver 1 GiB (H3 GET)" "$m_ng" "$ng_rate" "$(median "${ng_cpu[@]}")" \
  "$(median "${ng_ccpu[@]}")" "${ng[*]}"
row "parcelbeacon 10,000 x 4 KiB" "$m_pb_many" "$pb_many_rate" "$(median "${pb_many_cpu[@]}")" \
  "$(median "${pb_many_ccpu[@]}")" "${pb_many[*]}"
row "scp -r 10,000 x 4 KiB" "$m_scp_many" "$scp_many_rate" "$(median "${scp_many_cpu[@]}")" \
  "$(median "${scp_many_ccpu[@]}")" "${scp_many[*]}"
echo
echo "ratio parcelbeacon/scp, 1 GiB:         $(ratio "$pb_big_rate" "$scp_big_rate")  (target >= 1.5)"
echo "ratio parcelbeacon/ngtcp2 examples:    $(ratio "$pb_big_rate" "$ng_rate")"
echo "ratio parcelbeacon/scp, 10,000 files:  $(ratio "$pb_many_rate" "$scp_many_rate")"
echo "client peak memory (VmHWM), 1 GiB:     $(median "${pb_hwm[@]}") MiB  (target < 160)"
echo "client peak memory (VmHWM), 10k files: $(median "${pb_many_hwm[@]}") MiB"
