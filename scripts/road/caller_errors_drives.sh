# Road steps of this family; sourced by scripts/main_road.sh.
# Requests on drives, share links, storage profiles and snapshots that are
# the caller's mistake: each answers its 4xx, and no answer names a server
# path (the pools' "/volume" or the sandbox). The drive team and the users
# stay as they were; the snapshot and the user made here are removed.

# drive_refused STATUS: the last answer has that status and names no server
# path.
drive_refused() {
  expect "$1"
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" "$work/body"; then fail "the answer names a server path: $last"; fi
}

step "t. share links without a signed-in user are refused (GET/POST /api/v1/file-sharing/links)"
link_body=$(jq -nc '{type: "public", path: "/shared/team/docs"}')
call GET "$internal/v1/file-sharing/links" ""
drive_refused 403
call GET "$internal/v1/file-sharing/links" "not-a-uuid"
drive_refused 403
call POST "$internal/v1/file-sharing/links" "$(cat /proc/sys/kernel/random/uuid)" \
  -H 'Content-Type: application/json' --data "$link_body"
drive_refused 403

step "t. a share link on a drive that does not exist is not found (POST /api/v1/file-sharing/links)"
call POST "$internal/v1/file-sharing/links" "$editor" -H 'Content-Type: application/json' \
  --data '{"type": "public", "path": "/shared/Nope/docs"}'
drive_refused 404

step "t. an unknown storage profile is not found (GET /api/v1/storage-profiles/:id)"
call GET "$internal/v1/storage-profiles/$(cat /proc/sys/kernel/random/uuid)" "$owner"
drive_refused 404

step "t. an unknown shared drive is not found, an active one is not deleted (GET /api/v1/shared/Nope, DELETE /api/v1/shared/team)"
call GET "$internal/v1/shared/Nope" "$owner"
drive_refused 404
call DELETE "$internal/v1/shared/team" "$owner"
drive_refused 409
body_has '.err.msg | test("shared drive is not deactivated")' || fail "unexpected answer: $last"
call GET "$internal/v1/shared/team" "$owner"
expect 200

step "t. an item that is not in a snapshot is not found (POST /api/v1/snapshot-resource-restorations)"
call POST "$internal/v1/snapshots/mydrive" "$owner" -H 'Content-Type: application/json' \
  --data '{"description":"t-callers"}'
expect 200
callers_snapshot_listed() {
  call GET "$internal/v1/snapshots/mydrive" "$owner"
  [[ "$code" == 200 ]] && body_has '.data[] | select(.description == "t-callers")'
}
until_ok 30 "the snapshot t-callers in the listing" callers_snapshot_listed
callers_snap=$(json '[.data[] | select(.description == "t-callers")][0].id')
call POST "$internal/v1/snapshot-resource-restorations" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg p "/snapshot/mydrive/$callers_snap/t-callers-none.txt" '{urlPath: $p}')"
drive_refused 404
call DELETE "$internal/v1/snapshots/mydrive/$callers_snap" "$owner"
expect 200

step "t. a user without a personal drive gets 404 on the v1 personal routes (GET /api/v1/resources/mydrive/)"
out=$(ctl user add tnodrive --role user 2>&1) || fail "ctl user add tnodrive answered $?: $out"
nodrive=$(printf '%s' "$out" | tr -d '[:space:]')
[[ "$nodrive" =~ $uuid_re ]] || fail "no user id for tnodrive: $out"
# The program knows the user once the directory's change reached it.
nodrive_known() {
  call GET "$internal/v1/resources/mydrive/" "$nodrive"
  [[ "$code" != 403 ]]
}
until_ok 30 "the user tnodrive known to the program" nodrive_known
# A console that gives every new user a drive answers 200 here.
if [[ "$code" != 200 ]]; then
  drive_refused 404
  body_has '.err.msg == "personal drive not found"' || fail "unexpected answer: $last"
  call PATCH "$internal/v1/resources/mydrive/a.txt?action=copy" "$nodrive" -H 'Content-Type: application/json' \
    --data '{"destination": "/mydrive/b.txt"}'
  drive_refused 404
fi
out=$(ctl user remove tnodrive 2>&1) || fail "ctl user remove tnodrive answered $?: $out"
