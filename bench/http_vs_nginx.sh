#!/usr/bin/env bash
# The HTTP server beside nginx on this machine, alternating, both pinned to
# the same cores: requests per second of a fixed "ok" answer under wrk, and
# the time and server CPU of a 1 GiB download with curl. Prints each figure
# and the ratio (ours / nginx). Loopback only; run by hand on an optimised
# build:
#   cmake -S . -B build-http-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build-http-rel http_fixed_server
#   bash bench/http_vs_nginx.sh [build-http-rel/bench/http_fixed_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (3), DURATION (10s), CONNECTIONS (64), FILE_MODE (file, or
# file-write for the body written piece by piece).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-http-rel/bench/http_fixed_server}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
file_mode=${FILE_MODE:-file}
io_threads=$(( $(taskset -c "$server_cpus" nproc) ))

[[ -x "$server_bin" ]] || { echo "no server binary at $server_bin" >&2; exit 1; }
missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx)

tmp=$(mktemp -d /tmp/http-vs-nginx.XXXXXX)
source "$root/bench/common.sh"

chmod 755 "$tmp"
mkdir -p "$tmp/www"
echo "writing a 1 GiB file..."
dd if=/dev/urandom of="$tmp/www/big" bs=1M count=1024 status=none
chmod 644 "$tmp/www/big"
cat "$tmp/www/big" >/dev/null  # into the page cache for both servers

nginx_port=$(free_port)
ours_port=$(free_port)
workers=$(taskset -c "$server_cpus" nproc)
cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ok { default_type text/plain; return 200 "ok"; }
    location = /big { root $tmp/www; }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" -e "$tmp/nginx-error.log" &
nginx_master=$!
pids+=("$nginx_master")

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
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}
wait_port "$nginx_port"

# CPU seconds (user + system) used so far by a process and its threads, or
# by nginx's workers (children of the master).
cpu_of() {
  local total=0 p
  for p in "$@"; do
    local f=(0)
    read -r -a f < <(sed 's/^.*) //' "/proc/$p/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
nginx_workers() { pgrep -P "$nginx_master" | tr '\n' ' '; }
clk=$(getconf CLK_TCK)

wrk_rps() {
  taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"$duration" "http://127.0.0.1:$1/ok" |
    awk '/Requests\/sec/ {print $2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
mean() { awk '{ s += $1; n++ } END { printf "%.1f", (n ? s / n : 0) }'; }

echo "server cores $server_cpus, client cores $client_cpus, $rounds rounds"
echo "== fixed answer: wrk -t4 -c$connections -d$duration"
start_ours ok
ours_all=() nginx_all=()
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then order=(ours nginx); else order=(nginx ours); fi
  for who in "${order[@]}"; do
    if [[ $who == ours ]]; then v=$(wrk_rps "$ours_port"); ours_all+=("$v"); else v=$(wrk_rps "$nginx_port"); nginx_all+=("$v"); fi
    echo "  round $r $who: $v req/s"
  done
done
stop_ours
ours_rps=$(printf '%s\n' "${ours_all[@]}" | mean)
nginx_rps=$(printf '%s\n' "${nginx_all[@]}" | mean)
echo "fixed answer: ours $ours_rps req/s, nginx $nginx_rps req/s, ratio $(ratio "$ours_rps" "$nginx_rps")"

echo "== 1 GiB download with curl ($file_mode)"
start_ours "$file_mode"
download() {  # port path -> seconds
  taskset -c "$client_cpus" curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$1/$2"
}
ours_t=() nginx_t=() ours_c=() nginx_c=()
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then order=(ours nginx); else order=(nginx ours); fi
  for who in "${order[@]}"; do
    if [[ $who == ours ]]; then
      c0=$(cpu_of "$ours_pid"); t=$(download "$ours_port" big); c1=$(cpu_of "$ours_pid")
      ours_t+=("$t"); ours_c+=("$(( c1 - c0 ))")
    else
      w=$(nginx_workers)
      # shellcheck disable=SC2086
      c0=$(cpu_of $w); t=$(download "$nginx_port" big); c1=$(cpu_of $w)
      nginx_t+=("$t"); nginx_c+=("$(( c1 - c0 ))")
    fi
    echo "  round $r $who: ${t}s"
  done
done
stop_ours
ours_s=$(printf '%s\n' "${ours_t[@]}" | awk '{ s += $1; n++ } END { printf "%.3f", s / n }')
nginx_s=$(printf '%s\n' "${nginx_t[@]}" | awk '{ s += $1; n++ } END { printf "%.3f", s / n }')
ours_cpu=$(printf '%s\n' "${ours_c[@]}" | awk -v k="$clk" '{ s += $1; n++ } END { printf "%.3f", s / n / k }')
nginx_cpu=$(printf '%s\n' "${nginx_c[@]}" | awk -v k="$clk" '{ s += $1; n++ } END { printf "%.3f", s / n / k }')
echo "1 GiB download: ours ${ours_s}s (server CPU ${ours_cpu}s), nginx ${nginx_s}s (server CPU ${nginx_cpu}s)," \
  "time ratio $(ratio "$ours_s" "$nginx_s"), CPU ratio $(ratio "$ours_cpu" "$nginx_cpu")"
