#!/usr/bin/env bash
# A folder of 10,000 entries listed through the v2 listing route
# (GET /api/v2/drives/{id}/files/{path}/children, paging with the largest
# limit the route takes and following "nextToken") and by `ls -f` of the same
# folder, alternating, the server and `ls` pinned to the same cores. Each
# listing is one client process per page (curl, or ls), timed from its start
# to its end; a round takes the mean of REPEAT listings. Prints each round,
# the medians and the ratio (route / ls -f). Then the cost of paging: one
# keep-alive client times the whole listing in one answer, the first page
# of 100, and the walk through the folder in pages of 100; each round runs
# the three in a rotated order and prints min/median/max over the rounds of
# page / whole and walk / whole. Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build-rel drive_files_server
#   bash bench/listing_vs_ls.sh [build-rel/bench/drive_files_server]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5), REPEAT (20), ENTRIES (10000), PAGE_LIMIT (2147483647, the
# route's largest; smaller values page).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build-rel/bench/drive_files_server}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4-7}
rounds=${ROUNDS:-5}
repeat=${REPEAT:-20}
entries=${ENTRIES:-10000}
page_limit=${PAGE_LIMIT:-2147483647}

[[ -x "$server_bin" ]] || { echo "no server binary at $server_bin" >&2; exit 1; }
for tool in curl jq; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done

tmp=$(mktemp -d /tmp/listing-vs-ls.XXXXXX)
source "$root/bench/common.sh"
chmod 755 "$tmp"  # the database server runs as its own user
pg_dir=$tmp/pg
stop_pg() { bash "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; cleanup; }
trap stop_pg EXIT
eval "$(bash "$root/scripts/pg.sh" start "$pg_dir")"

io_threads=$(taskset -c "$server_cpus" nproc)
taskset -c "$server_cpus" "$server_bin" listing "$tmp/drive" "$entries" "$io_threads" >"$tmp/server.out" 2>"$tmp/server.err" &
pids+=($!)
for _ in $(seq 1 600); do
  [[ -s "$tmp/server.out" ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "the server did not start: $(tail -5 "$tmp/server.err")" >&2; exit 1; }
  sleep 0.1
done
read -r port drive folder <"$tmp/server.out"
url="http://127.0.0.1:$port/api/v2/drives/$drive/files/big/children?limit=$page_limit"

# One listing through the route: every page, following the tokens. Prints
# the number of entries when asked to count.
list_route() {
  local count=${1:-}
  local token="" n=0
  while :; do
    local target=$url
    # The token is padded base64: "=" is escaped in the query.
    [[ -n $token ]] && target+="&nextToken=${token//=/%3D}"
    taskset -c "$client_cpus" curl -sf -o "$tmp/page" "$target"
    if [[ -n $count ]]; then n=$((n + $(jq '.files | length' "$tmp/page"))); fi
    # The keys come out sorted: the token, when there is one, ends the page.
    token=$(tail -c 1024 "$tmp/page" | grep -o '"nextToken":"[^"]*"' | cut -d'"' -f4 || true)
    [[ -n $token ]] || break
  done
  [[ -z $count ]] || echo "$n"
}
list_ls() { taskset -c "$server_cpus" ls -f "$folder" >/dev/null; }

# Both see what they should, and both start warm.
got=$(list_route count)
list_ls
want=$(( $(ls -f "$folder" | wc -l) - 2 ))  # without "." and ".."
[[ $got == "$entries" && $want == "$entries" ]] || {
  echo "the route listed $got entries and ls -f $want, not $entries" >&2
  exit 1
}

# Milliseconds per listing, the mean of REPEAT.
timed() {
  local start end
  start=$EPOCHREALTIME
  for _ in $(seq 1 "$repeat"); do "$@"; done
  end=$EPOCHREALTIME
  echo "($end - $start) * 1000 / $repeat" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "$entries entries, page limit $page_limit, server and ls on cores $server_cpus, curl on $client_cpus," \
  "$rounds rounds of $repeat listings"
route_all=() ls_all=()
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then order=(route ls); else order=(ls route); fi
  for who in "${order[@]}"; do
    if [[ $who == route ]]; then v=$(timed list_route); route_all+=("$v"); else v=$(timed list_ls); ls_all+=("$v"); fi
    printf "  round %d %-5s %8.2f ms\n" "$r" "$who" "$v"
  done
done
route_ms=$(printf '%s\n' "${route_all[@]}" | median)
ls_ms=$(printf '%s\n' "${ls_all[@]}" | median)
printf "median: route %.2f ms, ls -f %.2f ms, ratio (route / ls -f) %.1f\n" "$route_ms" "$ls_ms" \
  "$(echo "$route_ms / $ls_ms" | bc -l)"

# One listing mode through one keep-alive connection, milliseconds per
# listing (the mean of REPEAT): "whole" (one answer), "page" (the first 100)
# or "walk" (every page of 100, following the tokens).
paged() {
  taskset -c "$client_cpus" python3 - "$port" "/api/v2/drives/$drive/files/big/children" "$1" "$repeat" <<'PY'
import http.client, re, sys, time
port, path, mode, repeat = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port)
token_re = re.compile(rb'"nextToken":"([^"]*)"')
def get(target):
    conn.request("GET", target)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"{target}: {r.status}")
    return body
def listing():
    if mode == "whole":
        get(path + "?limit=2147483647")
        return
    token = None
    while True:
        target = path + "?limit=100"
        if token:
            target += "&nextToken=" + token.replace("=", "%3D").replace("+", "%2B").replace("/", "%2F")
        m = token_re.search(get(target)[-1024:])
        if mode == "page" or not m:
            return
        token = m.group(1).decode()
listing()
start = time.perf_counter()
for _ in range(repeat):
    listing()
print((time.perf_counter() - start) * 1000 / repeat)
PY
}
stats() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "min %.3f, median %.3f, max %.3f", v[1], m, v[NR] }'; }

echo "paging: whole, first page of 100 and the walk in pages of 100 on one keep-alive connection, $rounds rounds"
page_ratios=() walk_ratios=()
modes=(whole page walk)
for r in $(seq 1 "$rounds"); do
  declare -A took=()
  for k in 0 1 2; do
    m=${modes[$(((k + r) % 3))]}
    took[$m]=$(paged "$m")
  done
  page_ratios+=("$(echo "${took[page]} / ${took[whole]}" | bc -l)")
  walk_ratios+=("$(echo "${took[walk]} / ${took[whole]}" | bc -l)")
  printf "  round %d: whole %8.2f ms, page %7.3f ms, walk %8.2f ms\n" "$r" "${took[whole]}" "${took[page]}" "${took[walk]}"
  unset took
done
echo "page of 100 / whole listing: $(printf '%s\n' "${page_ratios[@]}" | stats)"
echo "walk in pages of 100 / whole listing: $(printf '%s\n' "${walk_ratios[@]}" | stats)"
