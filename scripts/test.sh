#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds, starts a
# throwaway PostgreSQL, runs every test, and cleans up. Non-zero on any failure.
#   SUNDREL_SANITIZE=1 scripts/test.sh   builds and tests with ASan + UBSan
#   BUILD_DIR=...                        build folder (default build, build-asan)
#   JOBS=...                             build and test jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

sanitize=${SUNDREL_SANITIZE:-0}
if [[ "$sanitize" == 1 ]]; then
  build=${BUILD_DIR:-build-asan}
  extra=(-DSUNDREL_SANITIZE=ON)
else
  build=${BUILD_DIR:-build}
  extra=()
fi
jobs=${JOBS:-$(nproc)}

start=$(date +%s)
# The build's and tests' times depend on what else the machine runs.
echo "test.sh: $(nproc) cores; load average before the build: $(cut -d' ' -f1-3 /proc/loadavg)"
# Unity builds: each target's sources compiled in groups (see cmake/Sundrel.cmake).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUNDREL_UNITY_BUILD=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)
echo "test.sh: build took $((built - start)) s (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"

pgdir=$(mktemp -d /tmp/sundrel-pg.XXXXXX)
cleanup() { bash "$root/scripts/pg.sh" stop "$pgdir"; }
trap cleanup EXIT
eval "$(bash scripts/pg.sh start "$pgdir")"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 || status=$?
echo "test.sh: tests took $(( $(date +%s) - built )) s (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
# Every skipped test with its reason; one that setup.sh's installs should have
# let run fails the run.
bash scripts/check_skips.sh "$build/Testing/Temporary/LastTest.log" || status=1
# How much of the URL surface still answers "not implemented".
grep -ho 'route coverage: .*' "$build/Testing/Temporary/LastTest.log" | head -n1 || true
# Where the build's and the tests' time went; never fails the run.
bash scripts/build_profile.sh "$build" || true
# A sanitizer tree is several times the size of a plain one; show what it takes.
if [[ "$sanitize" == 1 ]]; then
  echo "test.sh: build folder $build takes $(du -sh "$build" | cut -f1)"
fi
exit $status
