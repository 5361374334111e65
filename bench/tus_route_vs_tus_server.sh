#!/usr/bin/env bash
# A 1 GiB resumable upload with tus-js-client through the running program's
# v1 upload route (POST /api/v1/files into a personal drive: streamed chunks,
# the checksum check and the move into place) and into @tus/server (npm)
# writing to the same file system, alternating, the servers pinned to the
# same cores. Prints each round, the means and the ratio (program /
# @tus/server). bench/tus_vs_tus_server.sh measures the tus server alone.
# The program runs inside a sandbox against platformd (needs root and
# namespaces) and a throwaway PostgreSQL. Run by hand on an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build-rel tus_route_bench
#   bash bench/tus_route_vs_tus_server.sh [build-rel/bench/tus_route_bench]
# Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
# ROUNDS (3), SIZE_MIB (1024), CHUNK_MIB (64).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_bin=${1:-$root/build-rel/bench/tus_route_bench}
[[ -x "$bench_bin" ]] || { echo "no benchmark binary at $bench_bin" >&2; exit 1; }
[[ -d "$root/scripts/js/node_modules/@tus/server" ]] || bash "$root/scripts/setup.sh"

tmp=$(mktemp -d /tmp/tus-route-bench.XXXXXX)
source "$root/bench/common.sh"
chmod 755 "$tmp"  # the database server runs as its own user
pg_dir=$tmp/pg
stop_pg() { bash "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; cleanup; }
trap stop_pg EXIT
eval "$(bash "$root/scripts/pg.sh" start "$pg_dir")"

export SERVER_CPUS=${SERVER_CPUS:-2,3} CLIENT_CPUS=${CLIENT_CPUS:-4-7} ROUNDS=${ROUNDS:-3} \
  SIZE_MIB=${SIZE_MIB:-1024} CHUNK_MIB=${CHUNK_MIB:-64}
"$bench_bin" --gtest_brief=1 | grep -E '^(writing|round|mean|upload)|Failure|FAILED' || true
