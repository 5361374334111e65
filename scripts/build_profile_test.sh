#!/usr/bin/env bash
# Runs scripts/build_profile.sh on a planted build folder (a .ninja_log of an
# older run followed by the last one, and a ctest log) and checks that it
# counts only the last run, each step once, by top folder, and lists the
# slowest units and tests in order.
#
#   bash scripts/build_profile_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
profile="$here/build_profile.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tab=$'\t'
# entry START_MS END_MS OUTPUT [HASH]: one .ninja_log line.
entry() { printf '%s\t%s\t1\t%s\t%s\n' "$1" "$2" "$3" "${4:-h$RANDOM}"; }

mkdir -p "$work/b/Testing/Temporary"
{
  echo "# ninja log v5"
  # An older run, which must not count.
  entry 0 90000 "vask/old/CMakeFiles/vask_old.dir/huge.cpp.o"
  entry 100 95000 "cmd/x/CMakeFiles/cmd_x.dir/older.cpp.o"
  # The last run: starts again near zero.
  entry 10 4010 "vask/ws/CMakeFiles/vask_ws.dir/conn.cpp.o"
  entry 20 7020 "internal/api/CMakeFiles/internal_api_test.dir/api_test.cpp.o"
  entry 30 9030 "internal/api/CMakeFiles/internal_api.dir/sub/routes.cpp.o"
  entry 40 9500 "proto/storage.pb.cc" gen
  entry 40 9500 "proto/storage.pb.h" gen
  entry 9500 11500 "proto/CMakeFiles/proto.dir/storage.pb.cc.o"
  entry 11500 12000 "lib/libinternal_api.so"
  entry 12000 13500 "internal/api/internal_api_test"
  entry 12100 14000 "vask/ws/libvask_ws.a"
} >"$work/b/.ninja_log"

{
  printf 'Start testing: Dec 30 01:47 UTC\n'
  block() {
    printf '%s Testing: %s\n%s Test: %s\nCommand: "x"\nOutput:\n' "$1" "$2" "$1" "$2"
    printf -- '----------\nTest time = 99.00 sec printed by the test itself\n<end of output>\n'
    printf 'Test time = %8s sec\n----------\nTest %s.\n"%s" end time: x\n\n' "$3" "$4" "$2"
  }
  block 1/4 Api.Quick 0.05 Passed
  block 2/4 Api.Slow 12.50 Passed
  block 3/4 Ws.Broken 3.30 Failed
  block 4/4 Ws.Medium 7.00 Passed
  printf 'End testing: Dec 30 01:48 UTC\n'
} >"$work/b/Testing/Temporary/LastTest.log"

out="$(bash "$profile" "$work/b" 3)"
check_line() {
  local name="$1" pattern="$2"
  cases_run=$((cases_run + 1))
  if ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: $name: no line matching '$pattern' in:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}
check_absent() {
  local name="$1" pattern="$2"
  cases_run=$((cases_run + 1))
  if grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: $name: a line matches '$pattern' in:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

check_line "wall time of the last run only" "wall time: 14\.0 s for 8 steps"
check_line "compile sum" "compile: 22\.0 s summed over 4 units"
check_line "internal folder" "^    internal +16\.0 s +2 units$"
check_line "vask folder" "^    vask +4\.0 s +1 units$"
check_line "proto folder" "^    proto +2\.0 s +1 units$"
check_line "links" "link: 3\.9 s summed over 3 links"
check_line "a two-output generator counted once" "other steps: 9\.5 s summed over 1 steps"
check_absent "the older run" "huge|older"
check_line "slowest unit first, named by its source" "3 slowest units:"
# The three slowest units in order, and the fourth left out.
units="$(sed -n '/slowest units:/,/^[^ ]/p' <<<"$out" | grep -Eo '[a-z/_.]+\.(cpp|cc)$' | tr '\n' ' ')"
cases_run=$((cases_run + 1))
if [[ "$units" != "internal/api/sub/routes.cpp internal/api/api_test.cpp vask/ws/conn.cpp " ]]; then
  echo "FAIL: slowest units in order: got '$units'"
  failures=$((failures + 1))
fi
check_line "tests counted from ctest's time lines" "4 tests, 22\.9 s summed"
check_line "slowest test" "^ +12\.5 s  Api\.Slow$"
check_line "a failed test is marked" "^ +3\.3 s  Ws\.Broken  \(failed\)$"
check_absent "the fastest test is past the count" "Api\.Quick"

expect_check "no build folder" bash "$profile" "$work/none" -- 2 "cannot read $work/none/.ninja_log"
expect_check "a bad count" bash "$profile" "$work/b" x -- 2 "COUNT must be a positive number"
rm "$work/b/Testing/Temporary/LastTest.log"
expect_check "no test run yet" bash "$profile" "$work/b" -- 0 "no test log at"

finish_cases
