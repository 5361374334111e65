#!/usr/bin/env bash
# The HTTP server beside nginx on this machine, alternating which goes first
# in each round, both pinned to the same cores: requests per second of a
# fixed "ok" answer taken through the program's answer path (a router route
# marked as never blocking, on a server with the program's options, so on
# the connection's I/O thread) under bench/http_load at each connection
# count, with the servers' CPU time and context switches per request; then
# the time and server CPU of a 1 GiB download with curl. Prints each round
# and min/median/max of the per-round ratio (ours / nginx), and the
# machine's load average at the start and the end. The target for the fixed
# answer is 0.8 or more in every round at 64 and 256 connections on 2
# cores. Loopback only; run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-rel http_fixed_server http_load
#   bash bench/http_vs_nginx.sh [build-rel/bench/http_fixed_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), DURATION (10, seconds), CONNECTION_COUNTS
# ("64 256"), FILE_MODE (file, or file-write for the body written piece by
# piece), SKIP_DOWNLOAD (1: the fixed answer only).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-rel/bench/http_fixed_server}
load_bin=$(dirname "$server_bin")/http_load
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
duration=${DURATION:-10}
connection_counts=${CONNECTION_COUNTS:-64 256}
file_mode=${FILE_MODE:-file}
io_threads=$(taskset -c "$server_cpus" nproc)

for bin in "$server_bin" "$load_bin"; do [[ -x "$bin" ]] || { echo "no binary at $bin" >&2; exit 1; }; done
for tool in nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/http-vs-nginx.XXXXXX)
source "$root/bench/common.sh"

chmod 755 "$tmp"
mkdir -p "$tmp/www"
if [[ ${SKIP_DOWNLOAD:-0} != 1 ]]; then
  echo "writing a 1 GiB file..."
  dd if=/dev/urandom of="$tmp/www/big" bs=1M count=1024 status=none
  chmod 644 "$tmp/www/big"
  cat "$tmp/www/big" >/dev/null  # into the page cache for both servers
fi

nginx_port=$(free_port)
ours_port=$(free_port)
start_nginx "$io_threads" 4096 <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /public/api/ok { default_type text/plain; return 200 "ok"; }
    location = /big { root $tmp/www; }
  }
CONF

start_ours() {
  local mode=$1
  local args=("$mode" "$ours_port")
  [[ $mode == ok ]] || args+=("$tmp/www/big")
  args+=("$io_threads")
  taskset -c "$server_cpus" "$server_bin" "${args[@]}" >"$tmp/ours.out" 2>"$tmp/ours.err" &
  ours_pid=$!
  pids+=("$ours_pid")
  for _ in $(seq 1 100); do
    grep -q listening "$tmp/ours.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "our server did not start: $(cat "$tmp/ours.err")" >&2
  exit 1
}
stop_ours() {
  kill "$ours_pid" 2>/dev/null || true
  wait "$ours_pid" 2>/dev/null || true
}

# One load run against a port and the processes serving it: prints req/s,
# then context switches and CPU microseconds per request.
load() {  # port pid...
  local port=$1 w=() p out
  shift
  for p in "$@"; do w+=(-w "$p"); done
  out=$(taskset -c "$client_cpus" "$load_bin" -c "$connections" -t 4 -d "$duration" "${w[@]}" "$port" /public/api/ok)
  [[ $out == *" timeouts=0 "* && $out == *" non200=0 "* ]] || echo "  load run: $out" >&2
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%s cs/req %s, cpu us/req %s, p99 %s ms\n", v["rps"], v["cs_per_req"], v["cpu_us_per_req"], v["p99_ms"] }' <<<"$out"
}
load_ours() { load "$ours_port" "$ours_pid"; }
# shellcheck disable=SC2046
load_nginx() { load "$nginx_port" $(nginx_pids); }

# The machine's load average (1, 5, 15 minutes): figures taken beside other
# work are worth less.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
echo "server cores $server_cpus ($io_threads I/O threads, $io_threads nginx workers), client cores $client_cpus"
echo "load average at the start: $(load_average)"
start_ours ok
for connections in $connection_counts; do
  echo "== fixed answer: $connections connections, ${duration}s a run (target: ratio 0.8 or more in every round)"
  side_by_side ours load_ours nginx load_nginx req/s
  echo "  context switches a request: ours $(median_field 3 "${sbs_ours_lines[@]}"), nginx $(median_field 3 "${sbs_theirs_lines[@]}") (medians)"
  echo "  CPU microseconds a request: ours $(median_field 6 "${sbs_ours_lines[@]}"), nginx $(median_field 6 "${sbs_theirs_lines[@]}") (medians)"
done
stop_ours
if [[ ${SKIP_DOWNLOAD:-0} == 1 ]]; then
  echo "load average at the end: $(load_average)"
  exit 0
fi

echo "== 1 GiB download with curl ($file_mode)"
start_ours "$file_mode"
clk=$(getconf CLK_TCK)
# CPU ticks (user + system) used so far by processes and their threads.
cpu_of() {
  local total=0 p
  for p in "$@"; do
    local f=(0)
    read -r -a f < <(sed 's/^.*) //' "/proc/$p/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# Seconds of one download, then the servers' CPU seconds for it.
download() {  # port pid...
  local port=$1 c0 c1 t
  shift
  c0=$(cpu_of "$@")
  t=$(taskset -c "$client_cpus" curl -sf -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/big")
  c1=$(cpu_of "$@")
  echo "$t cpu $(awk -v a="$c0" -v b="$c1" -v k="$clk" 'BEGIN { printf "%.3f", (b - a) / k }') s"
}
download_ours() { download "$ours_port" "$ours_pid"; }
# shellcheck disable=SC2046
download_nginx() { download "$nginx_port" $(nginx_pids); }
side_by_side ours download_ours nginx download_nginx s
echo "  server CPU seconds: ours $(median_field 3 "${sbs_ours_lines[@]}"), nginx $(median_field 3 "${sbs_theirs_lines[@]}") (medians)"
stop_ours
echo "load average at the end: $(load_average)"
