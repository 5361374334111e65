#!/usr/bin/env bash
# A 1 GiB resumable upload with tus-js-client, into our tus server and into
# @tus/server (npm) on the same disk, alternating, both pinned to the same
# cores. Prints each time and the ratio (ours / @tus/server). Run by hand on
# an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build-rel tus_file_server
#   bash bench/tus_vs_tus_server.sh [build-rel/bench/tus_file_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (3), SIZE_MIB (1024), CHUNK_MIB (64), DIR (a folder on the disk to
# measure; default a new one under /var/tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
ours_bin=${1:-$root/build-rel/bench/tus_file_server}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
rounds=${ROUNDS:-3}
size_mib=${SIZE_MIB:-1024}
chunk_mib=${CHUNK_MIB:-64}
js="$root/scripts/js"

[[ -x "$ours_bin" ]] || { echo "no server binary at $ours_bin" >&2; exit 1; }
[[ -d "$js/node_modules/@tus/server" ]] || bash "$root/scripts/setup.sh"

tmp=${DIR:-$(mktemp -d /var/tmp/tus-bench.XXXXXX)}
base=$tmp
source "$root/bench/common.sh"

mkdir -p "$base/ours" "$base/theirs"
echo "writing a ${size_mib} MiB source file..."
dd if=/dev/urandom of="$base/source" bs=1M count="$size_mib" status=none
cat "$base/source" >/dev/null

ours_port=$(free_port)
taskset -c "$server_cpus" "$ours_bin" "$ours_port" "$base/ours" >/dev/null &
pids+=($!)
theirs_port=$(free_port)
taskset -c "$server_cpus" node "$js/tus_server.mjs" "$theirs_port" "$base/theirs" >/dev/null &
pids+=($!)
sleep 1

upload() {  # endpoint -> seconds
  local start end
  start=$(date +%s.%N)
  taskset -c "$client_cpus" node "$js/tus_upload.mjs" \
    "{\"endpoint\":\"$1\",\"file\":\"$base/source\",\"chunkSize\":$((chunk_mib << 20))}" | grep -q '"success"'
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

ours_total=0
theirs_total=0
for r in $(seq 1 "$rounds"); do
  o=$(upload "http://127.0.0.1:$ours_port/files")
  rm -f "$base"/ours/*
  t=$(upload "http://127.0.0.1:$theirs_port/files")
  rm -f "$base"/theirs/*
  printf "round %d: ours %.2f s, @tus/server %.2f s\n" "$r" "$o" "$t"
  ours_total=$(echo "$ours_total + $o" | bc -l)
  theirs_total=$(echo "$theirs_total + $t" | bc -l)
done
printf "mean: ours %.2f s, @tus/server %.2f s, ratio (ours / @tus/server) %.2f\n" \
  "$(echo "$ours_total / $rounds" | bc -l)" "$(echo "$theirs_total / $rounds" | bc -l)" \
  "$(echo "$ours_total / $theirs_total" | bc -l)"
