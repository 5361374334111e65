#!/usr/bin/env bash
# A 1 GiB resumable upload with tus-js-client, into our tus server and into
# @tus/server (npm) on the same disk, alternating which goes first in each
# round, both pinned to the same cores, the disk's dirty pages written back
# before each upload (so that none competes with the last one's write-back).
# Prints each round and min/median/max of the per-round ratio
# (ours / @tus/server). Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-rel tus_file_server
#   bash bench/tus_vs_tus_server.sh [build-rel/bench/tus_file_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), SIZE_MIB (1024), CHUNK_MIB (64), DIR (a folder on the disk to
# measure; default a new one under /var/tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
ours_bin=${1:-$root/build-rel/bench/tus_file_server}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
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
  settle_writes
  start=$(date +%s.%N)
  taskset -c "$client_cpus" node "$js/tus_upload.mjs" \
    "{\"endpoint\":\"$1\",\"file\":\"$base/source\",\"chunkSize\":$((chunk_mib << 20))}" | grep -q '"success"' || return 1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

upload_ours() {
  upload "http://127.0.0.1:$ours_port/files" || return 1
  rm -f "$base"/ours/*
}
upload_theirs() {
  upload "http://127.0.0.1:$theirs_port/files" || return 1
  rm -f "$base"/theirs/*
}
side_by_side ours upload_ours @tus/server upload_theirs s
