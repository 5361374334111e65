#!/usr/bin/env bash
# A folder of 10,000 entries listed through the v2 listing route
# (GET /api/v2/drives/{id}/files/{path}/children) beside other ways of
# listing the same folder, every pair alternating which goes first in each
# round, the servers, `ls` and `find` pinned to the same cores and the
# clients on others. Each pair prints its rounds and min/median/max of the
# per-round ratio (route / other):
#   1. load runs (bench/http_load), LOAD_CONNECTIONS connections each asking
#      LOAD_REQUESTS times: the folder's pages of 100 in turn against nginx's
#      JSON autoindex of a folder of 100 entries of the same kinds (target:
#      the ratio 0.5 or more, no time-outs of LOAD_TIMEOUT_MS), then the
#      whole listing against nginx's autoindex of the whole folder. Requests
#      per second, p50/p99, the servers' peak threads and resident memory,
#      CPU time and context switches per request. They run first, while
#      nothing else has grown the heap.
#   2. 20 concurrent whole listings of a folder of 20,000 entries: the
#      server's peak resident memory (target 300 MB or less).
#   3. the whole listing in one answer (one curl a listing) against
#      `ls -f`, `find -printf '%s %T@ %B@ %y %f\n'` (both read the folder,
#      find also looks at every entry as the route does) and nginx's JSON
#      autoindex of the folder (one curl a listing); a round is the mean of
#      REPEAT listings. Targets: 1.5 or less against find, 2 or less against
#      nginx.
#   4. in every order of ORDERS, on one keep-alive connection: the first
#      page of 100 against the whole listing in the same order (target 0.05
#      or less), and the walk through the folder in pages of 100, following
#      "nextToken", against one whole listing (target 2 or less; a round is
#      the mean of WALK_REPEAT walks).
#   5. the same first page and whole listing of a folder changed just before
#      every request (an entry renamed, and back before the next), so that it
#      has never settled again since its keys were kept: the keys follow the
#      change instead of a new read of the folder (target 0.15 or less), in
#      every order of ORDERS.
#   A table of the medians of parts 4 and 5 by order ends the run.
# Pages of a folder unchanged for SETTLE_S seconds come from what an earlier
# listing kept (internal/filebrowser/folder_names.h for pages in name order,
# folder_keys.h for every order and for whole listings); the folder is made
# as the server starts, so the load run's first requests read it, and part
# 4 starts SETTLE_S seconds after anything changed the folder.
# Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-rel drive_files_server http_load
#   bash bench/listing_vs_ls.sh [build-rel/bench/drive_files_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), REPEAT (20), WALK_REPEAT (3), ENTRIES (10000),
# LARGE_ENTRIES (20000), LOAD_CONNECTIONS (500), LOAD_REQUESTS (20),
# LOAD_TIMEOUT_MS (30000), SETTLE_S (2), ORDERS (the "orderBy" values, ";"
# between them; by default every key ascending, every key descending, and
# "isDir desc,name"), PARTS (the parts to run, of "load memory whole orders
# unsettled"; all by default), PAGED_CLIENT (the client of parts 4 and 5:
# "lean", a keep-alive client on a bare socket, by default, or
# "http.client", Python's, whose own work per request is about a quarter of
# a millisecond, which the walk of 100 requests counts 100 times and the
# whole listing once).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-rel/bench/drive_files_server}
load_bin=$(dirname "$server_bin")/http_load
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
repeat=${REPEAT:-20}
walk_repeat=${WALK_REPEAT:-3}
entries=${ENTRIES:-10000}
large_entries=${LARGE_ENTRIES:-20000}
load_connections=${LOAD_CONNECTIONS:-500}
load_requests=${LOAD_REQUESTS:-20}
load_timeout_ms=${LOAD_TIMEOUT_MS:-30000}
settle_s=${SETTLE_S:-2}
order_keys=(isDir name birthTime modifyTime deleteTime type size owner deletedBy)
default_orders=("${order_keys[@]}")
for k in "${order_keys[@]}"; do default_orders+=("$k desc"); done
default_orders+=("isDir desc,name")
if [[ -n ${ORDERS:-} ]]; then IFS=';' read -r -a orders <<<"$ORDERS"; else orders=("${default_orders[@]}"); fi
parts=" ${PARTS:-load memory whole orders unsettled} "
paged_client=${PAGED_CLIENT:-lean}
part() { [[ $parts == *" $1 "* ]]; }

for bin in "$server_bin" "$load_bin"; do [[ -x "$bin" ]] || { echo "no binary at $bin" >&2; exit 1; }; done
for tool in curl jq nginx python3; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
# Both ends of every load connection.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/listing-vs-ls.XXXXXX)
source "$root/bench/common.sh"
start_test_pg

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
whole_target="$route_path?limit=2147483647"
whole_url="http://127.0.0.1:$port$whole_target"

# A folder of 100 entries of the kinds the server's folder has (every tenth
# a folder, the rest small files of five kinds), for nginx's side of the
# load run over pages.
small=$tmp/small
mkdir -p "$small"
small_exts=(.txt .jpg .mp3 .pdf "")
for i in $(seq 0 99); do
  if ((i % 10 == 0)); then mkdir "$small/entry $i"; else printf 'entry %d' "$i" >"$small/entry $i${small_exts[i % 5]}"; fi
done
chmod -R a+rX "$small"

# nginx on the same cores, as this user, with the JSON autoindex of both
# folders.
nginx_port=$(free_port)
start_nginx "$io_threads" $((load_connections * 2 + 64)) <<CONF
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location /big/ { alias $folder/; autoindex on; autoindex_format json; }
    location /small/ { alias $small/; autoindex on; autoindex_format json; }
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
curl_get "http://127.0.0.1:$nginx_port/small/" "$tmp/nginx-small"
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
[[ $(jq length "$tmp/nginx-small") == 100 ]] || { echo "nginx lists $(jq length "$tmp/nginx-small") of 100" >&2; exit 1; }

# The server's resident memory now.
rss_now() { awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }

# One listing mode in one order through one keep-alive connection,
# milliseconds per listing (the mean of REPEAT): "whole" (one answer),
# "page" (the first 100), "walk" (every page of 100, following the tokens)
# or "targets" (prints the target of every page of 100 once). With a file
# name in the folder, that entry is renamed before each listing (and back
# before the next), so that the folder has always just changed.
#   paged MODE ORDER REPEAT [ENTRY]
paged() {
  taskset -c "$client_cpus" python3 - "$port" "$route_path" "$1" "$2" "$3" "$paged_client" "$folder" "${4:-}" <<'PY'
import http.client, os, re, socket, sys, time, urllib.parse
port, path, mode, order, repeat, client, folder, churn = (
    int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7], sys.argv[8])
token_re = re.compile(rb'"nextToken":"([^"]*)"')
order_q = "&orderBy=" + urllib.parse.quote(order, safe=",") if order != "name" else ""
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
    # off by hand and its body read by its length (or its chunks). The socket
    # is read into one buffer kept for the run: a fresh 1 MiB buffer for each
    # read (recv's) costs about 60 us, which a walk of 100 pages pays some
    # 100 times and a whole listing far fewer.
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    chunk = memoryview(bytearray(1 << 20))
    def fill():
        n = sock.recv_into(chunk)
        if not n:
            sys.exit("the server closed the connection")
        buf.extend(chunk[:n])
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
churn_names = [os.path.join(folder, churn), os.path.join(folder, churn + "~")] if churn else None
def change():
    # The folder's change time moves on; the entry keeps its kind and size.
    os.rename(churn_names[0], churn_names[1])
    churn_names.reverse()
def listing(seen=None):
    if churn_names:
        change()
    if mode == "whole":
        get(path + "?limit=2147483647" + order_q)
        return
    token = None
    while True:
        target = path + "?limit=100" + order_q
        if token:
            target += "&nextToken=" + urllib.parse.quote(token, safe="")
        if seen is not None:
            seen.append(target)
        # The keys come out sorted: the token, when there is one, ends the page.
        m = token_re.search(get(target)[-1024:])
        if mode == "page" or not m:
            return
        token = m.group(1).decode()
try:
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
finally:
    # The entry goes back to its own name (the first of the two is where it is).
    if churn_names and os.path.basename(churn_names[0]) != churn:
        os.rename(churn_names[0], churn_names[1])
PY
}

echo "$entries entries; servers, ls and find on cores $server_cpus ($io_threads I/O threads, $io_threads nginx workers);" \
  "clients on $client_cpus; a round is the mean of $repeat listings ($walk_repeat walks)"

# The load runs first, while nothing else has grown the server's heap.
if part load; then
# Prints req/s, then the other figures.
load() {  # port targets-array-name pid...
  local port=$1 w=() p out
  local -n targets=$2
  shift 2
  for p in "$@"; do w+=(-w "$p"); done
  out=$(taskset -c "$client_cpus" "$load_bin" -c "$load_connections" -t 4 -n "$load_requests" -T "$load_timeout_ms" "${w[@]}" \
    "$port" "${targets[@]}")
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%s p50 %s ms, p99 %s ms, time-outs %s, failed %s, non-200 %s, peak threads %s, peak RSS %s MB, cpu %s us/req, cs %s/req\n",
           v["rps"], v["p50_ms"], v["p99_ms"], v["timeouts"], v["failed"], v["non200"], v["peak_threads"], v["peak_rss_mb"],
           v["cpu_us_per_req"], v["cs_per_req"] }' <<<"$out"
}
# Time-outs of every round of the last pair.
timeouts_of() { printf '%s\n' "$@" | awk '{ s += $9 } END { print s + 0 }'; }
load_pair() {  # ROUTE_TARGETS_ARRAY NGINX_TARGETS_ARRAY
  route_targets_name=$1 nginx_targets_name=$2
  load_route() { load "$port" "$route_targets_name" "$server_pid"; }
  # shellcheck disable=SC2046
  load_nginx() { load "$nginx_port" "$nginx_targets_name" $(nginx_pids); }
  echo "  the server's resident memory before: $(rss_now)"
  side_by_side route load_route nginx load_nginx req/s
  echo "  time-outs: route $(timeouts_of "${sbs_ours_lines[@]}"), nginx $(timeouts_of "${sbs_theirs_lines[@]}") (all rounds)"
}
# Every connection asks for the pages in turn, starting at its own page.
mapfile -t page_targets < <(paged targets name 1)
# shellcheck disable=SC2034  # the load pair reads them by name
small_targets=(/small/)
echo "== load run: $load_connections connections x $load_requests requests, pages of 100 (${#page_targets[@]} pages)" \
  "against nginx's JSON autoindex of a folder of 100 entries (target: ratio 0.5 or more, no time-outs)"
load_pair page_targets small_targets
# shellcheck disable=SC2034
whole_targets=("$whole_target") big_targets=(/big/)
echo "== load run: $load_connections connections x $load_requests requests, the whole listing of $entries entries" \
  "against nginx's JSON autoindex of the whole folder"
load_pair whole_targets big_targets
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

# The route lists an order it does not know by name, saying so in its log:
# a figure measured so would belong to the name order, so the run ends.
order_known() {
  local refused
  refused=$(grep -m1 "got unexpected sorting field" "$tmp/drive.err" || true)
  [[ -z $refused ]] || { echo "orderBy=\"$1\" was not listed in that order: $refused" >&2; exit 1; }
}

# The spread of the per-round ratios by order, for the closing table.
declare -A page_ratio walk_ratio unsettled_ratio
spread_of_ratios() { printf '%s\n' "${sbs_ratios[@]}" | spread | sed 's/min //; s/median //; s/max //; s/, / \/ /g'; }

if part orders; then
# Nothing has changed the folder for the settle time.
sleep "$settle_s"
for order in "${orders[@]}"; do
  paged_page() { paged page "$order" "$repeat"; }
  paged_whole() { paged whole "$order" "$repeat"; }
  paged_walk() { paged walk "$order" "$walk_repeat"; }
  paged_whole_walked() { paged whole "$order" "$walk_repeat"; }
  echo "== orderBy=\"$order\", one keep-alive connection: the first page of 100 against the whole listing (target: 0.05 or less)"
  side_by_side "page of 100" paged_page whole paged_whole ms
  order_known "$order"
  page_ratio[$order]=$(spread_of_ratios)
  echo "== orderBy=\"$order\", one keep-alive connection: the walk in pages of 100 against one whole listing (target: 2 or less)"
  side_by_side walk paged_walk whole paged_whole_walked ms
  walk_ratio[$order]=$(spread_of_ratios)
done
fi

if part unsettled; then
# A file of the folder (not one of its folders: the first entry is one).
churn_entry="entry 1.jpg"
[[ -f "$folder/$churn_entry" ]] || { echo "no file \"$churn_entry\" in the folder" >&2; exit 1; }
# The keys are kept once the folder has settled (part 4 leaves them so); the
# changes that follow are brought into them.
sleep "$settle_s"
paged page "modifyTime" 1 >/dev/null
for order in "${orders[@]}"; do
  paged_page_changed() { paged page "$order" "$repeat" "$churn_entry"; }
  paged_whole_changed() { paged whole "$order" "$repeat" "$churn_entry"; }
  echo "== orderBy=\"$order\", the folder changed before every request: the first page of 100 against the whole listing" \
    "(target: 0.15 or less)"
  side_by_side "page of 100" paged_page_changed whole paged_whole_changed ms
  order_known "$order"
  unsettled_ratio[$order]=$(spread_of_ratios)
done
fi

if part orders || part unsettled; then
echo "== per-round ratios by order, min / median / max; targets: page 0.05, walk 2, changed folder's page 0.15"
printf '  %-18s %-24s %-24s %s\n' orderBy "page / whole" "walk / whole" "changed folder: page / whole"
for order in "${orders[@]}"; do
  printf '  %-18s %-24s %-24s %s\n' "$order" "${page_ratio[$order]:--}" "${walk_ratio[$order]:--}" \
    "${unsettled_ratio[$order]:--}"
done
fi
