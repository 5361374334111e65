#!/usr/bin/env bash
# A 1 GiB file downloaded through the v2 download route
# (GET /api/v2/drives/{id}/files/big.bin/content: the request frame, the
# handler and the file browser's file serving) and from nginx, alternating,
# both servers pinned to the same cores, the client on others. The same file
# (one inode, warm in the page cache) is behind both. Each round alternates
# which goes first; prints each round, the medians and min/median/max of the
# per-round time ratio (route / nginx); the target is 0.9 or less. Beside
# each download: its time to the first byte and the client's CPU time.
# The client is download_sink (built beside the server), which splices the
# body to /dev/null and so costs less than either server; CLIENT=curl takes
# curl instead, which copies every byte and is busy for the whole download.
# Loopback only; run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUNDREL_BENCH=ON
#   ninja -C build-rel drive_files_server download_sink
#   bash bench/download_vs_nginx.sh [build-rel/bench/drive_files_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), SIZE_MIB (1024), CLIENT (sink, or curl),
# PROFILE (1: after the rounds, two downloads of each side under perf: the
# server's CPU time, context switches, sendfile and epoll_wait calls, and
# the server's top kernel and user symbols).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-rel/bench/drive_files_server}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
size_mib=${SIZE_MIB:-1024}
client=${CLIENT:-sink}
sink_bin=$(dirname "$server_bin")/download_sink

[[ -x "$server_bin" ]] || { echo "no server binary at $server_bin" >&2; exit 1; }
[[ $client == curl || -x "$sink_bin" ]] || { echo "no client binary at $sink_bin (CLIENT=curl takes curl)" >&2; exit 1; }
for tool in curl nginx sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/download-vs-nginx.XXXXXX)
source "$root/bench/common.sh"
chmod 755 "$tmp"  # the database server runs as its own user
pg_dir=$tmp/pg
stop_pg() { bash "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; cleanup; }
trap stop_pg EXIT
eval "$(bash "$root/scripts/pg.sh" start "$pg_dir")"

mkdir -p "$tmp/www"
echo "writing a $size_mib MiB file..."
dd if=/dev/urandom of="$tmp/www/big.bin" bs=1M count="$size_mib" status=none
chmod 644 "$tmp/www/big.bin"
cat "$tmp/www/big.bin" >/dev/null  # into the page cache for both servers
want=$(sha256sum "$tmp/www/big.bin" | cut -d' ' -f1)

io_threads=$(taskset -c "$server_cpus" nproc)
taskset -c "$server_cpus" "$server_bin" download "$tmp/drive" "$tmp/www/big.bin" "$io_threads" \
  >"$tmp/server.out" 2>"$tmp/server.err" &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 1 600); do
  [[ -s "$tmp/server.out" ]] && break
  kill -0 "$ours_pid" 2>/dev/null || { echo "the server did not start: $(tail -5 "$tmp/server.err")" >&2; exit 1; }
  sleep 0.1
done
read -r ours_port drive _ <"$tmp/server.out"
route_url="http://127.0.0.1:$ours_port/api/v2/drives/$drive/files/big.bin/content"

nginx_port=$(free_port)
start_nginx "$io_threads" 1024 <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /big.bin { root $tmp/www; }
  }
CONF
nginx_url="http://127.0.0.1:$nginx_port/big.bin"

# Both serve the same bytes, and both start warm.
for url in "$route_url" "$nginx_url"; do
  taskset -c "$client_cpus" curl -s -o "$tmp/got" -w '%{http_code}\n' "$url" >"$tmp/status" || true
  got=$(sha256sum "$tmp/got" | cut -d' ' -f1)
  [[ $got == "$want" ]] || {
    echo "$url answered $(cat "$tmp/status") with other bytes ($got, not $want): $(head -c 300 "$tmp/got")" >&2
    tail -5 "$tmp/server.err" >&2
    exit 1
  }
done
rm -f "$tmp/got"

# The time of one download, then beside it the time to the first byte and
# the CPU time the client spent receiving (user and system): a client that is
# busy the whole time is what bounds both sides.
download() {
  local out total first user sys
  if [[ $client == sink ]]; then
    out=$(taskset -c "$client_cpus" "$sink_bin" "${1%%/*}" "/${1#*/}") || return 1
    awk '{ sub("first_byte=", "", $2); sub("cpu=", "", $3);
           printf "%s first byte %.4f s, client cpu %.2f s\n", $1, $2, $3 }' <<<"$out"
    return
  fi
  out=$(/usr/bin/time -f '%U %S' -o "$tmp/curl.time" taskset -c "$client_cpus" \
    curl -sf -o /dev/null -w '%{time_total} %{time_starttransfer}\n' "http://127.0.0.1:$1") || return 1
  read -r total first <<<"$out"
  read -r user sys <"$tmp/curl.time"
  awk -v t="$total" -v f="$first" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%s first byte %.4f s, client cpu %.2f s\n", t, f, u + s }'
}
# "PORT/PATH" of each side, for either client.
download_route() { download "${route_url#http://127.0.0.1:}"; }
download_nginx() { download "${nginx_url#http://127.0.0.1:}"; }

echo "$size_mib MiB, servers on cores $server_cpus, $client on $client_cpus (target: ratio 0.9 or less)"
side_by_side route download_route nginx download_nginx s

# Where each side's time goes: the counts of the server's own process and
# its top symbols (the kernel's send path, which runs in the server's
# system calls, included).
profile_side() {
  local side=$1 pids=$2 get=$3
  perf stat -e task-clock,context-switches,syscalls:sys_enter_sendfile64,syscalls:sys_enter_epoll_wait \
    -p "$pids" -o "$tmp/stat.$side" -- bash -c "$get >/dev/null; $get >/dev/null" || return 1
  awk -v side="$side" '/task-clock|context-switches|syscalls/ { gsub(",", "", $1); printf "  %s: %s %s\n", side, $1, $2 }' \
    "$tmp/stat.$side"
  perf record -q -p "$pids" -o "$tmp/rec.$side" -- bash -c "$get >/dev/null; $get >/dev/null" 2>/dev/null || return 1
  perf report -i "$tmp/rec.$side" --no-children --sort sym --stdio 2>/dev/null |
    awk -v side="$side" '/^ +[0-9.]+%/ && n < 12 { printf "  %s top: %s %s\n", side, $1, $NF; n++ }'
}
if [[ ${PROFILE:-0} == 1 ]]; then
  command -v perf >/dev/null || { echo "PROFILE=1 needs perf" >&2; exit 1; }
  export client sink_bin client_cpus tmp route_url nginx_url
  export -f download download_route download_nginx
  echo "profile (two downloads a side):"
  profile_side route "$ours_pid" download_route
  profile_side nginx "$(pgrep -d, -f 'nginx: worker')" download_nginx
fi
