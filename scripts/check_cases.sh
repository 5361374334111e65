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

finish_cases() {
  if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "all $cases_run cases passed"
}
