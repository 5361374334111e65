#!/usr/bin/env bash
# README's first walk as a newcomer walks it: the commands of README.md's "A
# first walk through the dev run", taken from README.md itself and run in
# order, as they stand, with the `j` and `ctl` lines a dev run that is up
# printed, from the repository's root. Then what the walk shows is checked:
# the users' ids, the pool, the health check, the drive, the upload and its
# content, the Dropbox, Google Drive and OneDrive accounts and the backup
# into Dropbox, the Microsoft 365 tenant onboarded and removed. It stops at
# the first command that fails, naming it; the whole walk is bounded
# (README_WALK_TIMEOUT, default 600 s).
#
#   bash scripts/readme_walk.sh --log FILE     FILE: the run's output
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

[[ "${1:-}" == --log && -n "${2:-}" ]] || { echo "usage: readme_walk.sh --log FILE" >&2; exit 2; }
log=$2
[[ -r "$log" ]] || { echo "readme_walk: cannot read $log" >&2; exit 2; }

fail() {
  echo "readme_walk: FAILED: $*" >&2
  exit 1
}

# The two lines the run printed to be pasted: "  j='...'" and "  ctl='...'".
j_line=$(grep -m1 -E "^  j='[^']*'$" "$log" || true)
ctl_line=$(grep -m1 -E "^  ctl='[^']*'$" "$log" || true)
[[ -n "$j_line" && -n "$ctl_line" ]] || fail "the run's output has no j= and ctl= lines to paste"

# The walk's commands: the code lines (indented by seven spaces, beneath the
# walk's numbered steps) from its heading to the paragraph after it.
walk=$(awk '
  /^### A first walk through the dev run/ { on = 1; next }
  on && /^(#|`scripts\/main_road\.sh`)/ { exit }
  on && /^       / { print substr($0, 8); next }
  on && /^$/ { print "" }
' "$root/README.md")
[[ "$(grep -c . <<<"$walk")" -ge 5 ]] || fail "no walk found in README.md"

work=$(mktemp -d /tmp/sundrel-readme-walk.XXXXXX)
trap 'rm -rf "$work"' EXIT
{
  printf 'set -euo pipefail\n%s\n%s\n' "${j_line#  }" "${ctl_line#  }"
  # Each command is echoed before it runs, as a user would see it typed.
  printf 'set -v\n%s\nset +v\n' "$walk"
  # What the walk kept, for the checks below.
  printf 'printf "walk: owner=%%s ed=%%s pool=%%s team=%%s\\n" "$owner" "$ed" "$pool" "$team"\n'
} >"$work/walk.sh"

echo "readme_walk: the walk of README.md, $(grep -c . <<<"$walk") lines"
rc=0
limit=${README_WALK_TIMEOUT:-600}
(cd "$root" && timeout -k 10 "$limit" bash "$work/walk.sh") >"$work/out" 2>&1 || rc=$?
cat "$work/out"
((rc != 124 && rc != 137)) || fail "the walk did not end within $limit s (the last lines above name the command)"
((rc == 0)) || fail "a command of the walk exited with status $rc (the last lines above name it)"

uuid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
kept=$(grep -E '^walk: ' "$work/out" | tail -n1)
[[ "$kept" =~ ^walk:\ owner=($uuid)\ ed=($uuid)\ pool=([^ ]+)\ team=($uuid)$ ]] ||
  fail "the walk did not keep the users', the pool's and the drive's ids: $kept"
[[ "${BASH_REMATCH[1]}" != "${BASH_REMATCH[2]}" ]] || fail "both users got one id"
[[ "${BASH_REMATCH[3]}" != null ]] || fail "the storage view named no pool"
grep -q '"status":"ok"' "$work/out" || fail "the health check did not answer ok"
grep -q '"event":"success"' "$work/out" || fail "the upload did not report its success"
grep -q '"hello.txt"' "$work/out" || fail "the listing of docs does not show hello.txt"
grep -qx 'hello from the dev run' "$work/out" || fail "the file's content did not come back"
for account in dropbox:olga@dropbox.example googleDrive:olga@gdrive.example oneDrive:olga@onedrive.example; do
  grep -qxF "{\"remoteType\":\"${account%%:*}\",\"account\":\"${account#*:}\",\"status\":\"active\"}" "$work/out" ||
    fail "the accounts do not list the ${account%%:*} account ${account#*:} as active"
done
grep -qE '/dev/.*/hello\.txt$' "$work/out" || fail "the Dropbox stand-in holds no hello.txt of the task"
grep -qxF '[]' "$work/out" || fail "the accounts were not all removed"
grep -qxF '{"id":"dev-tenant","name":"Dev Tenant"}' "$work/out" || fail "the onboarded tenant is not listed"
grep -qx 204 "$work/out" || fail "the tenant was not removed (204)"
echo "readme_walk: every command of the walk ran and showed what README says"
