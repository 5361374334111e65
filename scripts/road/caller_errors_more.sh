# Road steps of this family; sourced by scripts/main_road.sh.
# More requests that are the caller's mistake, on drives, remote backup,
# users, encryption, Microsoft 365 backup and storage: each answers its 4xx
# with a message, and no answer names a server path (the pools' "/volume" or
# the sandbox). Nothing is changed: every request here is refused.

# more_refused STATUS...: the last answer has one of the statuses, carries a
# message and names no server path.
more_refused() {
  expect "$@"
  body_has '(.err.msg // .msg // "") != ""' || fail "the answer has no message: $last"
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" "$work/body"; then fail "the answer names a server path: $last"; fi
}

step "t. a quota too large to be written in bytes is refused and changes nothing (PATCH /api/v1/shared/team, /api/v{1,2}/drives/:id)"
call GET "$internal/v1/shared/team" "$owner"
expect 200
quota_before=$(json '.data.quota')
call PATCH "$internal/v1/shared/team" "$owner" -H 'Content-Type: application/json' --data '{"quota": 9223372037}'
more_refused 400
body_has '.err.metadata.error | test("out of range")' || fail "the refusal does not name the quota: $last"
for v in v1 v2; do
  call PATCH "$internal/$v/drives/$team" "$owner" -H 'Content-Type: application/json' --data '{"quota": 9223372037}'
  more_refused 400
done
call GET "$internal/v1/shared/team" "$owner"
expect 200
[[ "$(json '.data.quota')" == "$quota_before" ]] || fail "the quota changed: $last"

step "t. remote backup: an unknown run's error list, an unknown account are not found (GET .../error-lists/:run/errors.log, DELETE .../accounts/:id, POST .../check-account/:id)"
call GET "$internal/v1/remote-backup/error-lists/$(cat /proc/sys/kernel/random/uuid)/errors.log" "$owner"
more_refused 404
call DELETE "$internal/v1/remote-backup/accounts/$(cat /proc/sys/kernel/random/uuid)" "$owner"
more_refused 404
body_has '.err.msg == "account not found"' || fail "unexpected answer: $last"
call POST "$internal/v1/remote-backup/check-account/$(cat /proc/sys/kernel/random/uuid)" "$owner"
more_refused 404

step "t. remote backup: a bucket on a local remote and a temporary remote no one holds are refused (POST .../destinations/:local/buckets, GET .../destinations/tmp-.../)"
call POST "$internal/v1/systems/remote-backup/connect" "$owner" -H 'Content-Type: application/json' --data '{"type": "local"}'
expect 200
local_remote=$(json '.data.remoteId // empty')
[[ -n "$local_remote" ]] || fail "no remote id for a local destination: $last"
call POST "$internal/v1/systems/remote-backup/destinations/$local_remote/buckets" "$owner" \
  -H 'Content-Type: application/json' --data '{"name": "t-bucket"}'
more_refused 400
call GET "$internal/v1/systems/remote-backup/destinations/tmp-1700000000-0a1b2c3d/" "$owner"
more_refused 400

step "t. users: an own record that exists, a manager's change without a password (POST and PATCH /api/v1/users/me)"
call POST "$internal/v1/users/me" "$owner"
more_refused 409
call PATCH "$internal/v1/users/me" "$owner" -H 'Content-Type: application/json' --data '{"firstName": "Olga"}'
more_refused 400
body_has '.err.metadata.error | test("password is required")' || fail "the refusal does not name the password: $last"

step "t. encryption: an unknown pool's password state, a snapshot no one took (GET /api/v1/encryption/password?poolId=, POST .../snapshots/mydrive/:id/time-estimation)"
call GET "$internal/v1/encryption/password?poolId=t-no-such-pool" "$owner"
more_refused 404
call POST "$internal/v1/encryption/migration/snapshots/mydrive/$(cat /proc/sys/kernel/random/uuid)/time-estimation" "$owner"
more_refused 404

step "t. Microsoft 365 backup: the users of an unknown task are not found (GET /api/v2/m365-backup/tasks/:id/users)"
call GET "$internal/v2/m365-backup/tasks/$(cat /proc/sys/kernel/random/uuid)/users" "$owner"
more_refused 404

step "t. storage: cancelling a SMART test that does not run is not found (DELETE /api/v2/storage/disks/1/smart-tests)"
call DELETE "$internal/v2/storage/disks/1/smart-tests" "$owner"
more_refused 404
if [[ "${MAIN_ROAD_ZFS:-0}" != 1 ]]; then
  step "t. storage: a disk offline, which this backend does not do, is refused (POST /api/v2/storage/pools/:pool/disks/1/offline)"
  call POST "$internal/v2/storage/pools/$pool/disks/1/offline" "$owner"
  more_refused 400
fi
