#!/usr/bin/env bash
# Ingest, second ingest and restore of the repository beside restic
# (repository v2) and borg (lz4), every tool pinned to the same CPUs, the
# page cache dropped before each timed run, in ROUNDS rounds; each round
# starts from a new tree and new repositories and rotates the order the
# three tools go in, and prints its times and ratios; the end prints
# min/median/max of the per-round ratios (ours' time / theirs: below 1 is
# ours faster), then the chunker alone.
#   bash bench/repo/run.sh [BYTES]     (default 2 GiB)
# The tree is generated from a fixed seed; the second ingest follows a fixed
# change of about 10 % of the files. Ours stores files whose size, mtime or
# inode changed with STORE_THREADS threads (16 times THREADS: a small store
# mostly waits for its group's pack sync and commit, and the more wait, the
# larger the groups) and copies the rest with COPY_THREADS
# (128: a copy only waits for the index log's sync, which concurrent commits
# share; the first ingest, with nothing to copy, stats with 32); restic runs with
# GOMAXPROCS set to the number of pinned CPUs and, where its version has the
# option, --read-concurrency THREADS; borg runs one thread (the output says
# whether its version has an option for more). Ours encrypts with a random
# 32-byte key; restic and borg use repokey encryption. Dedup = logical bytes
# of both versions / unique uncompressed bytes (of the last round). Every
# restore is compared with the first version's checksums.
# Each round also prints how busy every tool kept the pinned CPUs (its CPU
# time / wall time / CPUs) and ours' pack and index-log syncs, fsyncs per GiB
# of the tree and the time its stores spent waiting for a writer slot of
# their own (small stores waiting in a group's queue are not in it; restic's and
# borg's syncs are not counted: tracing them would slow them down). Run it
# once per CPU set (BENCH_CPUS=0-3, then 0-7).
# Settings (environment): BENCH_CPUS (default 0-3), THREADS (the number of
# BENCH_CPUS), STORE_THREADS (16 x THREADS), COPY_THREADS (128), ROUNDS (5, at least 5), BUILD (the optimised build folder,
# default build-rel; configured when missing), NO_BUILD (1: use the binaries
# as they are), DIR (the scratch folder's parent, default /tmp). Installs
# restic and borgbackup from Debian when missing (as root; otherwise it
# says what to install).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bytes=${1:-$((2 << 30))}
cpus=${BENCH_CPUS:-0-3}
ncpus=$(taskset -c "$cpus" nproc)
threads=${THREADS:-$ncpus}

need=()
command -v restic >/dev/null || need+=(restic)
command -v borg >/dev/null || need+=(borgbackup)
if ((${#need[@]})); then
  if ((EUID)); then
    echo "needs ${need[*]}: apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}" >/dev/null
fi

build=${BUILD:-$root/build-rel}
if [[ ${NO_BUILD:-} != 1 ]]; then
  [[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" repo_bench sundrel-repocheck >/dev/null
fi
bench=$build/bench/repo/repo_bench
check=$build/cmd/repocheck/sundrel-repocheck
for bin in "$bench" "$check"; do [[ -x $bin ]] || { echo "no binary at $bin" >&2; exit 1; }; done

tmp=$(mktemp -d "${DIR:-/tmp}/repo-bench.XXXXXX")
source "$root/bench/common.sh"
rounds=$(rounds_setting)
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$tmp/restic BORG_PASSPHRASE=bench BORG_REPO=$tmp/borg
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR=$tmp/borg-home RESTIC_CACHE_DIR=$tmp/restic-cache
export GOMAXPROCS=$ncpus THREADS=$threads

restic_flags=()
restic_threads="file readers fixed by this version (no --read-concurrency)"
if restic backup --help 2>/dev/null | grep -q -- --read-concurrency; then
  restic_flags+=(--read-concurrency "$threads")
  restic_threads="--read-concurrency $threads"
fi
borg_threads="one thread (this version has no option for more)"
if borg create --help 2>/dev/null | grep -qiE -- '--(threads|workers)'; then
  borg_threads="has a thread option, not used here: one thread"
fi
echo "CPUs $cpus; ours: ${STORE_THREADS:-$((16 * threads))} threads storing (ingest), ${COPY_THREADS:-128} copying unchanged files (32 stat files in the first ingest), $threads readers (restore);" \
  "$(restic version | cut -d' ' -f1-2): GOMAXPROCS=$ncpus, $restic_threads; $(borg --version): $borg_threads"

caches="dropped before each timed run"
[[ -w /proc/sys/vm/drop_caches ]] || caches="NOT dropped (needs root)"
drop_caches() {
  settle_writes
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
}
# CPU seconds (user + system) of the finished children of the shell that
# ran `times` into FILE (a command substitution would count its own).
children_cpu() {  # FILE
  awk 'NR == 2 { for (i = 1; i <= 2; ++i) { split($i, p, "m"); s += p[1] * 60 + p[2] } print s }' "$1"
}
# Wall seconds of a command pinned to the CPUs, its output in $tmp/last.out,
# how busy it kept the CPUs (its CPU time / wall time / CPUs) in $tmp/last.busy.
timed() {
  drop_caches
  local t0 t1 c0 c1
  times >"$tmp/times.0"
  t0=$EPOCHREALTIME
  taskset -c "$cpus" "$@" >"$tmp/last.out" 2>&1 || { echo "failed: $* ($(tail -3 "$tmp/last.out"))" >&2; exit 1; }
  t1=$EPOCHREALTIME
  times >"$tmp/times.1"
  c0=$(children_cpu "$tmp/times.0")
  c1=$(children_cpu "$tmp/times.1")
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" -v n="$ncpus" 'BEGIN { printf "%.3f", (d - c) / (b - a) / n }' >"$tmp/last.busy"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
treebytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
mb() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }'; }

tools=(ours restic borg)
# The tools in the order of round R: the list rotated by R-1.
order_of() {
  local r=$1 i n=${#tools[@]}
  for i in $(seq 0 $((n - 1))); do printf '%s ' "${tools[(i + r - 1) % n]}"; done
}

declare -A t busy
# Ours' own figures of ingest VERSION: "pack syncs, log syncs, fsyncs per GiB
# of the tree, slot wait" from its output.
declare -A syncs
ours_syncs() {  # VERSION
  awk '/^(pack_syncs|log_syncs|logical|slot_wait_seconds) / { v[$1] = $2 }
    END { printf "%d pack + %d log syncs, %.0f fsyncs/GiB, slot wait %.1fs", v["pack_syncs"], v["log_syncs"],
          (v["logical"] > 0 ? (v["pack_syncs"] + v["log_syncs"]) / (v["logical"] / 2^30) : 0), v["slot_wait_seconds"] }' \
    "$tmp/last.out"
}
run_ingest() {  # TOOL VERSION
  case $1 in
    ours) t[$1$2]=$(timed "$bench" ingest "$tmp/ours/repo" "$tmp/tree" "$tmp/key" "$2")
      syncs[$2]=$(ours_syncs "$2")
      if [[ $2 == 2 ]]; then stored2=$(awk '/^stored/ { print $2 }' "$tmp/last.out"); fi ;;
    restic) t[$1$2]=$(timed restic backup "${restic_flags[@]}" --host bench "$tmp/tree") ;;
    borg) t[$1$2]=$(timed borg create "::v$2" "$tmp/tree") ;;
  esac
  busy[$1$2]=$(cat "$tmp/last.busy")
}
# Restores the first version into $tmp/r-TOOL and checks it.
run_restore() {  # TOOL
  local out=$tmp/r-$1 got
  rm -rf "$out"
  mkdir -p "$out"
  case $1 in
    ours) t[rest_$1]=$(timed "$bench" restore "$tmp/ours/repo" "$out" "$tmp/key" 1); got=$out ;;
    restic) t[rest_$1]=$(timed restic restore "$snap1" --target "$out"); got=$out$tmp/tree ;;
    # borg extracts into the folder it runs in, the paths without their "/".
    borg) t[rest_$1]=$(timed env -C "$out" borg extract "::v1"); got=$out$tmp/tree ;;
  esac
  cmp -s <(sums "$got") "$tmp/v1.sums" || { echo "$1's restore differs from the first version" >&2; exit 1; }
  rm -rf "$out"
}

declare -A ratios  # "PHASE THEIRS" -> per-round ratios, one a line
for r in $(seq 1 "$rounds"); do
  rm -rf "$tmp/tree" "$tmp/ours" "$tmp/restic" "$tmp/borg" "$tmp/borg-home" "$tmp/restic-cache"
  "$bench" gen "$tmp/tree" 20251 "$bytes" >/dev/null
  head -c 32 /dev/urandom >"$tmp/key"
  mkdir -p "$tmp/ours"
  restic init --repository-version 2 >/dev/null
  # borg's notes on a new repository come on its error output.
  borg init -e repokey >"$tmp/borg-init.out" 2>&1 || { cat "$tmp/borg-init.out" >&2; exit 1; }
  if ((r == 1)); then
    v1=$(treebytes "$tmp/tree")
    files1=$(find "$tmp/tree" -type f | wc -l)
    sums "$tmp/tree" >"$tmp/v1.sums"
  fi
  read -r -a order <<<"$(order_of "$r")"
  for tool in "${order[@]}"; do run_ingest "$tool" 1; done
  "$bench" change "$tmp/tree" 20252 >/dev/null
  v2=$(treebytes "$tmp/tree")
  for tool in "${order[@]}"; do run_ingest "$tool" 2; done
  snap1=$(restic snapshots --json | python3 -c \
    'import json,sys; print(sorted(json.load(sys.stdin), key=lambda s: s["time"])[0]["short_id"])')
  for tool in "${order[@]}"; do run_restore "$tool"; done

  line="round $r (${order[*]}):"
  for phase in 1 2 rest; do
    for theirs in restic borg; do
      if [[ $phase == rest ]]; then o=${t[rest_ours]} x=${t[rest_$theirs]}; else o=${t[ours$phase]} x=${t[$theirs$phase]}; fi
      ratios["$phase $theirs"]+="$(ratio "$o" "$x")"$'\n'
    done
  done
  printf '  %s first ingest ours %ss, restic %ss, borg %ss; second ours %ss, restic %ss, borg %ss;' "$line" \
    "${t[ours1]}" "${t[restic1]}" "${t[borg1]}" "${t[ours2]}" "${t[restic2]}" "${t[borg2]}"
  printf ' restore ours %ss, restic %ss, borg %ss\n' "${t[rest_ours]}" "${t[rest_restic]}" "${t[rest_borg]}"
  printf '    CPU busy, first ingest: ours %s, restic %s, borg %s; second: ours %s, restic %s, borg %s\n' \
    "${busy[ours1]}" "${busy[restic1]}" "${busy[borg1]}" "${busy[ours2]}" "${busy[restic2]}" "${busy[borg2]}"
  printf '    ours: first ingest %s; second %s\n' "${syncs[1]}" "${syncs[2]}"
done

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

printf 'tree: %d files, %d bytes; second version %d bytes (ours stored %s files in it); page cache %s\n' \
  "$files1" "$v1" "$v2" "$stored2" "$caches"
echo "last round's throughput and deduplication:"
printf '  %-8s %10s %8s %10s %8s %10s %8s %8s\n' tool ingest1_s MB/s ingest2_s MB/s restore_s MB/s dedup
for tool in "${tools[@]}"; do
  case $tool in ours) u=$ours_unique ;; restic) u=$restic_unique ;; borg) u=$borg_unique ;; esac
  printf '  %-8s %10s %8s %10s %8s %10s %8s %8s\n' "$tool" "${t[${tool}1]}" "$(mb "$v1" "${t[${tool}1]}")" \
    "${t[${tool}2]}" "$(mb "$v2" "${t[${tool}2]}")" "${t[rest_$tool]}" "$(mb "$v1" "${t[rest_$tool]}")" \
    "$(ratio "$logical" "$u")"
done
printf '  on disk: ours %s, restic %s, borg %s bytes\n' "$(du -sb "$tmp/ours/repo" | cut -f1)" \
  "$(du -sb "$tmp/restic" | cut -f1)" "$(du -sb "$tmp/borg" | cut -f1)"
echo "ours' time / theirs over $rounds rounds (below 1: ours faster; target 0.5 or less against restic's ingests," \
  "1.0 or less against its restore):"
for phase in 1 2 rest; do
  case $phase in 1) name="first ingest" ;; 2) name="second ingest" ;; rest) name="restore" ;; esac
  for theirs in restic borg; do
    printf '  %-14s / %-7s %s\n' "$name" "$theirs" "$(printf '%s' "${ratios["$phase $theirs"]}" | spread)"
  done
done
echo "chunker alone, 1 GiB random in memory, tier 1, one core:"
taskset -c "${cpus%%[-,]*}" "$bench" chunker $((1 << 30))
