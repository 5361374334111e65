#!/usr/bin/env bash
# README's first walk as a newcomer walks it: the commands of README.md's "A
# first walk through the dev run", taken from README.md itself, as they
# stand, with the `j` and `ctl` lines a dev run that is up printed, pasted
# whole at once: the text waits in the standard input of one shell, which
# runs it command after command from the repository's root, with no pause
# between them. Then what the walk shows is checked: the users' ids, the
# pool, the health check, the drive, the upload and its content, the share
# link's download, the Dropbox, Google Drive and OneDrive accounts and the
# backups into Dropbox and Google Drive, the Microsoft 365 tenant onboarded,
# backed up and removed, the invitation's and instant support's e-mails.
# It stops at the first command that fails, naming it; the whole walk is
# bounded (README_WALK_TIMEOUT, default 600 s).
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
# cat writes the whole text into the pipe at once, as a terminal holds a
# paste; a command that read its standard input would eat the commands after
# it, as it would from a paste.
(cd "$root" && cat "$work/walk.sh" | timeout -k 10 "$limit" bash -s) >"$work/out" 2>&1 || rc=$?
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
(($(grep -cx 'hello from the dev run' "$work/out") == 2)) ||
  fail "the file's content did not come back to ed and through the share link to the guest"
for account in dropbox:olga@dropbox.example googleDrive:olga@gdrive.example oneDrive:olga@onedrive.example; do
  grep -qxF "{\"remoteType\":\"${account%%:*}\",\"account\":\"${account#*:}\",\"status\":\"active\"}" "$work/out" ||
    fail "the accounts do not list the ${account%%:*} account ${account#*:} as active"
done
grep -qE '/dropbox/.*/dev/.*/hello\.txt$' "$work/out" || fail "the Dropbox stand-in holds no hello.txt of the task"
grep -qE '/gdrive/.*/dev/.*/hello\.txt$' "$work/out" || fail "the Google Drive stand-in holds no hello.txt of the task"
grep -qxF '[]' "$work/out" || fail "the accounts were not all removed"
grep -qxF '{"id":"dev-tenant","name":"Dev Tenant"}' "$work/out" || fail "the onboarded tenant is not listed"
grep -qxF '{"version":"1","taskName":"tenant drives"}' "$work/out" || fail "Ann's backup has no version 1"
grep -qxF '{"name":"notes.txt","size":21}' "$work/out" || fail "the version's files do not show notes.txt"
grep -qE '^\{"id":"[0-9a-f-]{36}","invitation":\{"sent":true\}\}$' "$work/out" || fail "vera's invitation was not sent"
grep -qxF '{"to":["vera@example.com"],"type":"drive-app-access-granted-v2"}' "$work/out" ||
  fail "the console core got no invitation e-mail to vera@example.com"
grep -qxF '{"to":["sso-olga"],"messageType":"drive-app-instant-support-ready"}' "$work/out" ||
  fail "the console core got no instant support e-mail to olga"
# The answers printed as bare statuses, in order: share links on, the link
# revoked, Ann enabled, the backup run, the task and the tenant removed, the
# support collection and vera removed.
statuses=$(grep -xE '[0-9]{3}' "$work/out" | tr '\n' ' ')
[[ "$statuses" == "204 200 204 204 204 204 204 200 " ]] || fail "the walk's statuses are $statuses"
echo "readme_walk: every command of the walk ran and showed what README says"
