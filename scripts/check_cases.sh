# Sourced by the tests of the check scripts: runs one check on a planted
# tree and compares its exit status and report with what a case expects.
#
#   source scripts/check_cases.sh
#   expect_check "case name" bash scripts/check_x.sh "$tree" -- 1 "text of the report"
#   ...
#   finish_cases

failures=0
cases_run=0

expect_check() {
  local name="$1"
  shift
  local command=()
  while [[ "$1" != "--" ]]; do
    command+=("$1")
    shift
  done
  local want_rc="$2" want_text="$3" rc=0 out
  cases_run=$((cases_run + 1))
  out="$("${command[@]}" 2>&1)" || rc=$?
  if [[ "$rc" != "$want_rc" ]] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL: $name: exit $rc (want $want_rc), report:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# Runs a check once a case, each on a fresh tree under `work` holding the
# one file the case plants, with the case's line as that file's third line.
# A case is "name|file planted|its third line|expected exit|text the report
# must hold".
#
#   run_planted_cases scripts/check_x.sh "$work" "${cases[@]}"
run_planted_cases() {
  local check="$1" tree="$2/tree" entry name file line want_rc want_text
  shift 2
  for entry in "$@"; do
    IFS='|' read -r name file line want_rc want_text <<<"$entry"
    rm -rf "$tree"
    mkdir -p "$tree/$(dirname "$file")"
    printf '#pragma once\n\n%s\n' "$line" >"$tree/$file"
    expect_check "$name" bash "$check" "$tree" -- "$want_rc" "$want_text"
  done
}

finish_cases() {
  if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "all $cases_run cases passed"
}
