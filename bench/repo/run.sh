#!/usr/bin/env bash
# Ingest, second ingest and restore of the repository beside restic
# (repository v2) and borg (lz4), every tool pinned to the same CPUs, the
# page cache dropped before each timed run, plus the chunker alone.
#   bash bench/repo/run.sh [BYTES]     (default 2 GiB)
# The tree is generated from a fixed seed; the second run follows a fixed
# change of about 10 % of the files. Ours stores files whose size, mtime or
# inode changed and copies the rest; restic and borg run with their
# defaults. Ours encrypts with a random 32-byte key; restic and borg use
# repokey encryption. Dedup = logical bytes of both versions / unique
# uncompressed bytes. Settings: BENCH_CPUS (default 0-3). Installs restic
# and borgbackup from Debian when missing. Builds Release in build-rel-repo.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bytes=${1:-$((2 << 30))}
cpus=${BENCH_CPUS:-0-3}

need=()
command -v restic >/dev/null || need+=(restic)
command -v borg >/dev/null || need+=(borgbackup)
if ((${#need[@]})); then apt-get install -y "${need[@]}" >/dev/null; fi

build=$root/build-rel-repo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target repo_bench sundrel-repocheck >/dev/null
bench=$build/bench/repo/repo_bench
check=$build/cmd/repocheck/sundrel-repocheck

tmp=$(mktemp -d /tmp/repo-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$tmp/restic BORG_PASSPHRASE=bench BORG_REPO=$tmp/borg
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR=$tmp/borg-home RESTIC_CACHE_DIR=$tmp/restic-cache

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }
# Wall seconds of a command pinned to the CPUs.
timed() {
  drop_caches
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$cpus" "$@" >"$tmp/last.out" 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
treebytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

"$bench" gen "$tmp/tree" 20251 "$bytes" >/dev/null
head -c 32 /dev/urandom >"$tmp/key"
mkdir -p "$tmp/ours"
restic init --repository-version 2 >/dev/null
borg init -e repokey >/dev/null
v1=$(treebytes "$tmp/tree")
sums "$tmp/tree" >"$tmp/v1.sums"
files1=$(find "$tmp/tree" -type f | wc -l)

declare -A t
run_ours() { t[ours$1]=$(timed "$bench" ingest "$tmp/ours/repo" "$tmp/tree" "$tmp/key" "$1"); }
run_restic() { t[restic$1]=$(timed restic backup --host bench "$tmp/tree"); }
run_borg() { t[borg$1]=$(timed borg create "::v$1" "$tmp/tree"); }

run_ours 1; run_restic 1; run_borg 1
"$bench" change "$tmp/tree" 20252 >/dev/null
v2=$(treebytes "$tmp/tree")
run_borg 2; run_restic 2; run_ours 2
stored2=$(grep '^stored' "$tmp/last.out" | awk '{ print $2 }')

logical=$((v1 + v2))
ours_unique=$("$check" "$tmp/ours/repo" --stats --key-file "$tmp/key" | awk '/^plain bytes/ { print $3 }')
# restic 0.14's raw-data statistics count compressed bytes: sum the
# uncompressed length of every distinct data blob from its index instead.
restic_unique=$(for id in $(restic list index); do restic cat index "$id"; echo; done | python3 -c '
import json, sys
dec, text, pos, seen, total = json.JSONDecoder(), sys.stdin.read(), 0, set(), 0
while True:
    while pos < len(text) and text[pos].isspace(): pos += 1
    if pos >= len(text): break
    doc, pos = dec.raw_decode(text, pos)
    for pack in doc.get("packs", []):
        for b in pack.get("blobs", []):
            if b["type"] == "data" and b["id"] not in seen:
                seen.add(b["id"]); total += b.get("uncompressed_length") or b["length"] - 32
print(total)')
borg_unique=$(borg info --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["cache"]["stats"]["unique_size"])')

# Restore of the first version into empty folders.
snap1=$(restic snapshots --json | python3 -c 'import json,sys; print(sorted(json.load(sys.stdin), key=lambda s: s["time"])[0]["short_id"])')
t[rest_ours]=$(timed "$bench" restore "$tmp/ours/repo" "$tmp/r-ours" "$tmp/key" 1)
t[rest_restic]=$(timed restic restore "$snap1" --target "$tmp/r-restic")
same_ours=$(cmp -s <(sums "$tmp/r-ours") "$tmp/v1.sums" && echo yes || echo NO)
same_restic=$(cmp -s <(sums "$tmp/r-restic$tmp/tree") "$tmp/v1.sums" && echo yes || echo NO)

mb() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }'; }
printf 'tree: %d files, %d bytes; second version %d bytes (ours stored %s files)\n' "$files1" "$v1" "$v2" "$stored2"
printf '%-8s %10s %8s %10s %8s %10s %10s %12s\n' tool run1_s MB/s run2_s MB/s ours/x_1 ours/x_2 dedup
for tool in ours restic borg; do
  case $tool in ours) u=$ours_unique ;; restic) u=$restic_unique ;; borg) u=$borg_unique ;; esac
  printf '%-8s %10s %8s %10s %8s %10s %10s %12s\n' "$tool" "${t[${tool}1]}" "$(mb "$v1" "${t[${tool}1]}")" \
    "${t[${tool}2]}" "$(mb "$v2" "${t[${tool}2]}")" "$(div "${t[${tool}1]}" "${t[ours1]}")" \
    "$(div "${t[${tool}2]}" "${t[ours2]}")" "$(div "$logical" "$u")"
done
printf 'on disk: ours %s, restic %s, borg %s bytes\n' "$(du -sb "$tmp/ours/repo" | cut -f1)" \
  "$(du -sb "$tmp/restic" | cut -f1)" "$(du -sb "$tmp/borg" | cut -f1)"
printf 'restore v1: ours %ss (%s MB/s, same: %s), restic %ss (%s MB/s, same: %s), restic/ours %s\n' \
  "${t[rest_ours]}" "$(mb "$v1" "${t[rest_ours]}")" "$same_ours" "${t[rest_restic]}" "$(mb "$v1" "${t[rest_restic]}")" \
  "$same_restic" "$(div "${t[rest_restic]}" "${t[rest_ours]}")"
echo "(ours/x: x's time over ours, above 1 means ours is faster)"
echo "chunker alone, 1 GiB random in memory, tier 1, one core:"
taskset -c "${cpus%%[-,]*}" "$bench" chunker $((1 << 30))
