#!/usr/bin/env bash
# A folder of 10,000 entries listed through the v2 listing route
# (GET /api/v2/drives/{id}/files/{path}/children) beside other ways of
# listing the same folder, every pair alternating which goes first in each
# round, the servers, `ls` and `find` pinned to the same cores and the
# clients on others. Each pair prints its rounds and min/median/max of the
# per-round ratio (route / other):
#   1. the whole listing in one answer (one curl a listing) against
#      `ls -f`, `find -printf '%s %T@ %B@ %y %f\n'` (both read the folder,
#      find also looks at every entry as the route does) and nginx's JSON
#      autoindex of the folder (one curl a listing); a round is the mean of
#      REPEAT listings. Targets: 1.5 or less against find, 2 or less against
#      nginx.
#   2. on one keep-alive connection, the first page of 100 against the whole
#      listing (target 0.05 or less), and the walk through the folder in
#      pages of 100, following "nextToken", against the whole listing
#      (target 2 or less).
#   3. a load run (bench/http_load): LOAD_CONNECTIONS connections each
#      asking LOAD_REQUESTS times, for the folder's pages of 100 in turn,
#      against the same connections asking nginx for its JSON autoindex of
#      the folder (nginx has no pages: every answer is the whole folder).
#      Requests per second (target: the ratio 0.5 or more, no time-outs of
#      LOAD_TIMEOUT_MS), p50/p99, and the servers' peak threads and resident
#      memory. It runs first, while nothing else has grown the heap.
#   4. 20 concurrent whole listings of a folder of 20,000 entries: the
#      server's peak resident memory (target 300 MB or less).
# Pages in name order of a large folder unchanged for two seconds come from
# the names an earlier listing kept (internal/api/drivefiles/folder_names.h);
# the folder is made as the server starts, so the load run's first requests
# read it.
# Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-rel drive_files_server http_load
#   bash bench/listing_vs_ls.sh [build-rel/bench/drive_files_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), REPEAT (20), ENTRIES (10000), LARGE_ENTRIES
# (20000), LOAD_CONNECTIONS (500), LOAD_REQUESTS (2), LOAD_TIMEOUT_MS
# (30000), PARTS (the parts to run, of "load memory whole page walk"; all by
# default), PAGED_CLIENT (the client of parts 2: "lean", a keep-alive client
# on a bare socket, by default, or "http.client", Python's, whose own work
# per request is about a quarter of a millisecond, which the walk of 100
# requests counts 100 times and the whole listing once).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-rel/bench/drive_files_server}
load_bin=$(dirname "$server_bin")/http_load
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
repeat=${REPEAT:-20}
entries=${ENTRIES:-10000}
large_entries=${LARGE_ENTRIES:-20000}
load_connections=${LOAD_CONNECTIONS:-500}
load_requests=${LOAD_REQUESTS:-2}
load_timeout_ms=${LOAD_TIMEOUT_MS:-30000}
parts=" ${PARTS:-load memory whole page walk} "
paged_client=${PAGED_CLIENT:-lean}
part() { [[ $parts == *" $1 "* ]]; }

for bin in "$server_bin" "$load_bin"; do [[ -x "$bin" ]] || { echo "no binary at $bin" >&2; exit 1; }; done
for tool in curl jq nginx python3; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
# Both ends of every load connection.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/listing-vs-ls.XXXXXX)
source "$root/bench/common.sh"
chmod 755 "$tmp"  # the database server runs as its own user
pg_dir=$tmp/pg
stop_pg() { bash "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; cleanup; }
trap stop_pg EXIT
eval "$(bash "$root/scripts/pg.sh" start "$pg_dir")"

io_threads=$(taskset -c "$server_cpus" nproc)
# Starts a server over a drive of its own in $tmp/NAME whose folder "big"
# has ENTRIES entries; sets server_pid, port, drive and folder.
start_server() {  # NAME ENTRIES
  taskset -c "$server_cpus" "$server_bin" listing "$tmp/$1" "$2" "$io_threads" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 1200); do
    [[ -s "$tmp/$1.out" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start: $(tail -5 "$tmp/$1.err")" >&2; exit 1; }
    sleep 0.1
  done
  read -r port drive folder <"$tmp/$1.out"
}
start_server drive "$entries"
route_path="/api/v2/drives/$drive/files/big/children"
whole_url="http://127.0.0.1:$port$route_path?limit=2147483647"

# nginx on the same cores, as this user, with the JSON autoindex of the folder.
nginx_port=$(free_port)
start_nginx "$io_threads" $((load_connections * 2 + 64)) <<CONF
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location /big/ { alias $folder/; autoindex on; autoindex_format json; }
  }
CONF
nginx_url="http://127.0.0.1:$nginx_port/big/"

curl_get() { taskset -c "$client_cpus" curl -sf -o "$2" "$1"; }
list_route() { curl_get "$whole_url" /dev/null; }
list_nginx() { curl_get "$nginx_url" /dev/null; }
list_ls() { taskset -c "$server_cpus" ls -f "$folder" >/dev/null; }
list_find() { taskset -c "$server_cpus" find "$folder" -mindepth 1 -maxdepth 1 -printf '%s %T@ %B@ %y %f\n' >/dev/null; }

# All of them see every entry, and all start warm.
curl_get "$whole_url" "$tmp/whole"
curl_get "$nginx_url" "$tmp/nginx"
seen_route=$(jq '.files | length' "$tmp/whole")
seen_nginx=$(jq length "$tmp/nginx")
seen_ls=$(( $(ls -f "$folder" | wc -l) - 2 ))  # without "." and ".."
seen_find=$(list_find; find "$folder" -mindepth 1 -maxdepth 1 -printf '%f\n' | wc -l)
for seen in "$seen_route" "$seen_nginx" "$seen_ls" "$seen_find"; do
  [[ $seen == "$entries" ]] || {
    echo "listed: route $seen_route, nginx $seen_nginx, ls -f $seen_ls, find $seen_find; not $entries each" >&2
    exit 1
  }
done

# The server's resident memory now.
rss_now() { awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }

# One listing mode through one keep-alive connection, milliseconds per
# listing (the mean of REPEAT): "whole" (one answer), "page" (the first 100),
# "walk" (every page of 100, following the tokens) or "targets" (prints the
# target of every page of 100 once).
paged() {
  taskset -c "$client_cpus" python3 - "$port" "$route_path" "$1" "$repeat" "$paged_client" <<'PY'
import http.client, re, socket, sys, time
port, path, mode, repeat, client = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
token_re = re.compile(rb'"nextToken":"([^"]*)"')
if client == "http.client":
    conn = http.client.HTTPConnection("127.0.0.1", port)
    def get(target):
        conn.request("GET", target)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit(f"{target}: {r.status}")
        return body
else:
    # The lean client: the request written as bytes, the answer's head split
    # off by hand and its body read by its length (or its chunks).
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    def fill():
        data = sock.recv(1 << 20)
        if not data:
            sys.exit("the server closed the connection")
        buf.extend(data)
    def take(n):
        while len(buf) < n:
            fill()
        out = bytes(buf[:n])
        del buf[:n]
        return out
    def line():
        while (i := buf.find(b"\r\n")) < 0:
            fill()
        return take(i + 2)[:-2]
    def get(target):
        sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status = int(line().split(b" ", 2)[1])
        length, chunked = None, False
        while h := line():
            k, _, v = h.partition(b":")
            k = k.strip().lower()
            if k == b"content-length":
                length = int(v)
            elif k == b"transfer-encoding" and b"chunked" in v.lower():
                chunked = True
        if chunked:
            parts = []
            while n := int(line().split(b";")[0], 16):
                parts.append(take(n))
                line()
            while line():
                pass
            body = b"".join(parts)
        else:
            body = take(length or 0)
        if status != 200:
            sys.exit(f"{target}: {status}")
        return body
def listing(seen=None):
    if mode == "whole":
        get(path + "?limit=2147483647")
        return
    token = None
    while True:
        target = path + "?limit=100"
        if token:
            target += "&nextToken=" + token.replace("=", "%3D").replace("+", "%2B").replace("/", "%2F")
        if seen is not None:
            seen.append(target)
        # The keys come out sorted: the token, when there is one, ends the page.
        m = token_re.search(get(target)[-1024:])
        if mode == "page" or not m:
            return
        token = m.group(1).decode()
if mode == "targets":
    mode = "walk"
    seen = []
    listing(seen)
    print("\n".join(seen))
    sys.exit(0)
listing()
start = time.perf_counter()
for _ in range(repeat):
    listing()
print(f"{(time.perf_counter() - start) * 1000 / repeat:.3f}")
PY
}
paged_whole() { paged whole; }
paged_page() { paged page; }
paged_walk() { paged walk; }

echo "$entries entries; servers, ls and find on cores $server_cpus ($io_threads I/O threads, $io_threads nginx workers);" \
  "clients on $client_cpus; a round is the mean of $repeat listings"

# The load run first, while nothing else has grown the server's heap: every
# connection asks for the pages in turn, starting at its own page.
if part load; then
mapfile -t page_targets < <(paged targets)
echo "== load run: $load_connections connections x $load_requests requests, pages of 100 (${#page_targets[@]} pages)" \
  "against nginx's JSON autoindex of the whole folder (target: ratio 0.5 or more, no time-outs)"
# Prints req/s, then the other figures.
load() {  # port targets-array-name pid...
  local port=$1 w=() p out
  local -n targets=$2
  shift 2
  for p in "$@"; do w+=(-w "$p"); done
  out=$(taskset -c "$client_cpus" "$load_bin" -c "$load_connections" -t 4 -n "$load_requests" -T "$load_timeout_ms" "${w[@]}" \
    "$port" "${targets[@]}")
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%s p50 %s ms, p99 %s ms, time-outs %s, failed %s, non-200 %s, peak threads %s, peak RSS %s MB\n",
           v["rps"], v["p50_ms"], v["p99_ms"], v["timeouts"], v["failed"], v["non200"], v["peak_threads"], v["peak_rss_mb"] }' <<<"$out"
}
nginx_targets=(/big/)
load_route() { load "$port" page_targets "$server_pid"; }
# shellcheck disable=SC2046
load_nginx() { load "$nginx_port" nginx_targets $(nginx_pids); }
echo "  the server's resident memory before: $(rss_now)"
side_by_side route load_route nginx load_nginx req/s
echo "  time-outs: route $(printf '%s\n' "${sbs_ours_lines[@]}" | awk '{ s += $9 } END { print s + 0 }')," \
  "nginx $(printf '%s\n' "${sbs_theirs_lines[@]}" | awk '{ s += $9 } END { print s + 0 }') (all rounds)"
fi

# 20 whole listings of a larger folder at once, on a server of their own
# that has served nothing else.
if part memory; then
main_server=("$server_pid" "$port" "$drive" "$folder")
start_server large "$large_entries"
large_url="/api/v2/drives/$drive/files/big/children?limit=2147483647"
echo "== 20 concurrent whole listings of $large_entries entries (target: peak resident memory 300 MB or less)"
echo "  the server's resident memory before: $(rss_now)"
for r in 1 2 3; do
  out=$(taskset -c "$client_cpus" "$load_bin" -c 20 -t 4 -n 1 -T 60000 -w "$server_pid" "$port" "$large_url")
  echo "  run $r: $out"
done
echo "  the server's peak resident memory since its start: $(awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status")"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
read -r server_pid port drive folder <<<"${main_server[*]}"
fi

# Milliseconds per listing, the mean of REPEAT.
timed() {
  local start end
  start=$EPOCHREALTIME
  for _ in $(seq 1 "$repeat"); do "$@"; done
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v n="$repeat" 'BEGIN { printf "%.3f\n", (b - a) * 1000 / n }'
}
timed_route() { timed list_route; }
timed_nginx() { timed list_nginx; }
timed_ls() { timed list_ls; }
timed_find() { timed list_find; }

if part whole; then
echo "== whole listing: route against ls -f"
side_by_side route timed_route "ls -f" timed_ls ms
echo "== whole listing: route against find -printf (target: 1.5 or less)"
side_by_side route timed_route find timed_find ms
echo "== whole listing: route against nginx's JSON autoindex (target: 2 or less)"
side_by_side route timed_route nginx timed_nginx ms
fi

if part page; then
echo "== one keep-alive connection: the first page of 100 against the whole listing (target: 0.05 or less)"
side_by_side "page of 100" paged_page whole paged_whole ms
fi
if part walk; then
echo "== one keep-alive connection: the walk in pages of 100 against one whole listing (target: 2 or less)"
side_by_side walk paged_walk whole paged_whole ms
fi

