#!/usr/bin/env bash
# A 1 GiB resumable upload with tus-js-client through the running program's
# v1 upload route (POST /api/v1/files into a personal drive: streamed chunks,
# the checksum check and the move into place) and into @tus/server (npm)
# writing to the same file system, alternating, the servers pinned to the
# same cores, alternating which goes first in each round, the disk's dirty
# pages written back before each upload. Prints each round and
# min/median/max of the per-round ratio (program / @tus/server).
# bench/tus_vs_tus_server.sh measures the tus server alone.
# The program runs inside a sandbox against platformd (needs root and
# namespaces) and a throwaway PostgreSQL. Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-rel tus_route_bench
#   bash bench/tus_route_vs_tus_server.sh [build-rel/bench/tus_route_bench]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (5, at least 5), SIZE_MIB (1024), CHUNK_MIB (64).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_bin=${1:-$root/build-rel/bench/tus_route_bench}
[[ -x "$bench_bin" ]] || { echo "no benchmark binary at $bench_bin" >&2; exit 1; }
[[ -d "$root/scripts/js/node_modules/@tus/server" ]] || bash "$root/scripts/setup.sh"

tmp=$(mktemp -d /tmp/tus-route-bench.XXXXXX)
source "$root/bench/common.sh"
start_test_pg

export SERVER_CPUS=${SERVER_CPUS:-2,3} CLIENT_CPUS=${CLIENT_CPUS:-4-7} ROUNDS=$(rounds_setting) \
  SIZE_MIB=${SIZE_MIB:-1024} CHUNK_MIB=${CHUNK_MIB:-64}
"$bench_bin" --gtest_brief=1 >"$tmp/bench.out" || true
grep -E '^(writing|upload)|Failure|FAILED' "$tmp/bench.out" || true
sbs_ours=() sbs_theirs=()
while read -r _ r o t; do
  printf "  round %d (%s first): program %s s, @tus/server %s s, ratio %.3f\n" "$r" \
    "$( ((r % 2)) && echo program || echo @tus/server)" "$o" "$t" "$(ratio "$o" "$t")"
  sbs_ours+=("$o") sbs_theirs+=("$t")
done < <(grep '^figures ' "$tmp/bench.out")
((${#sbs_ours[@]})) || { echo "no round finished" >&2; exit 1; }
summarise program @tus/server s
