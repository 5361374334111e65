# The system routes' road steps of this family; sourced by scripts/main_road.sh.
# The service switches, the NFS advanced settings reaching the configuration
# daemon's exports, the host-name test, the SMB advanced settings and a
# manual clean-up.

services_v1="$internal/v1/services"
# zdcd_state JQ...: the configuration daemon's recorded state satisfies the jq test.
zdcd_state() { ctl zdcd state | jq -e "$@" >/dev/null 2>&1; }

step "s. NFS switched on (PUT /api/v1/services/nfs/settings)"
call PUT "$services_v1/nfs/settings" "$owner" -H 'Content-Type: application/json' --data '{"enable": true}'
expect 200
body_has '.data.name == "nfs" and .data.enable == true' || fail "NFS not on: $last"
zdcd_state '.units["nfs-server"] == "active"' || fail "the daemon's nfs-server unit is not active: $(ctl zdcd state | jq -c .units)"
call GET "$services_v1/nfs/settings" "$editor"
expect 200
body_has '.data.enable == true' || fail "an ordinary user does not see NFS on: $last"

step "s. an ordinary user may not switch a service (PUT /api/v1/services/nfs/settings as ed)"
call PUT "$services_v1/nfs/settings" "$editor" -H 'Content-Type: application/json' --data '{"enable": false}'
expect 403
call PUT "$services_v1/nosuch/settings" "$owner" -H 'Content-Type: application/json' --data '{"enable": true}'
expect 404

step "s. the directory integration switched on and off (PUT /api/v1/services/ad-integration/settings)"
call GET "$services_v1/smb/settings" "$owner"
expect 200
if ! body_has '.data.enable == true'; then
  call PUT "$services_v1/smb/settings" "$owner" -H 'Content-Type: application/json' --data '{"enable": true}'
  expect 200
fi
call PUT "$services_v1/ad-integration/settings" "$owner" -H 'Content-Type: application/json' --data '{"enable": true}'
expect 200
body_has '.data.enable == true' || fail "the directory integration not on: $last"
call PUT "$services_v1/ad-integration/settings" "$owner" -H 'Content-Type: application/json' --data '{"enable": false}'
expect 200
body_has '.data.enable == false' || fail "the directory integration not off: $last"

step "s. an NFS rule for team saved (PUT /api/v1/services/nfs/advanced-settings)"
nfs_rule=$(jq -nc --arg team "$team" \
  '{connections: [{client: "127.0.0.1", async: false, sharedDrives: [{id: $team, permission: "rw"}]}]}')
call PUT "$services_v1/nfs/advanced-settings" "$owner" -H 'Content-Type: application/json' --data "$nfs_rule"
expect 200
body_has --arg team "$team" '.data.connections[] | select(.client == "127.0.0.1") | .sharedDrives[] | select(.id == $team and .permission == "rw")' \
  || fail "the rule is not in the answer: $last"

step "s. the rule reaches the daemon's exports (ctl zdcd state)"
exports_have_team() {
  zdcd_state '[.nfs.exports[]? | select(.name == "team") | .clients[]? | select(.hostname == "127.0.0.1" and (.readonly // false) == false)] | length == 1'
}
until_ok 30 "team exported to 127.0.0.1" exports_have_team
call GET "$services_v1/nfs/advanced-settings" "$owner"
expect 200
body_has '.data.connections[] | select(.client == "127.0.0.1") | .sharedDrives[] | select(.name == "team")' \
  || fail "the rule does not read back with the drive's name: $last"

step "s. a bad NFS rule is refused and the stored one stays (PUT /api/v1/services/nfs/advanced-settings)"
call PUT "$services_v1/nfs/advanced-settings" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg team "$team" '{connections: [{client: "*", sharedDrives: [{id: $team, permission: "rw"}]}]}')"
expect 400
exports_have_team || fail "the stored rule's export is gone: $(ctl zdcd state | jq -c .nfs.exports)"

step "s. the host-name test (POST /api/v1/services/nfs/test-hostnames)"
call POST "$services_v1/nfs/test-hostnames" "$owner" -H 'Content-Type: application/json' \
  --data '{"hostnames": ["localhost", "no-such-host.invalid", "bad_name!"]}'
expect 200
body_has '.data.hostnames[] | select(.hostname == "localhost" and .errorCode == "")' \
  || fail "localhost is not usable: $last"
body_has '.data.hostnames[] | select(.hostname == "no-such-host.invalid" and .errorCode == "E_RESOLVE_HOSTNAME_FAILED")' \
  || fail "an unknown name resolved: $last"
body_has '.data.hostnames[] | select(.hostname == "bad_name!" and .errorCode == "E_INVALID_HOSTNAME")' \
  || fail "a bad name was not refused: $last"

step "s. SMB advanced settings changed and read back (PATCH /api/v1/services/smb/advanced-settings)"
call GET "$services_v1/smb/advanced-settings" "$owner"
expect 200
smb_recycle=$(json '.data.personalDriveRecycleBin')
[[ "$smb_recycle" == true || "$smb_recycle" == false ]] || fail "no personalDriveRecycleBin in: $last"
smb_flipped=$([[ "$smb_recycle" == true ]] && echo false || echo true)
call PATCH "$services_v1/smb/advanced-settings" "$owner" -H 'Content-Type: application/json' \
  --data "{\"personalDriveRecycleBin\": $smb_flipped}"
expect 200
call GET "$services_v1/smb/advanced-settings" "$owner"
expect 200
[[ "$(json '.data.personalDriveRecycleBin')" == "$smb_flipped" ]] || fail "the change does not read back: $last"
call PATCH "$services_v1/smb/advanced-settings" "$owner" -H 'Content-Type: application/json' \
  --data "{\"personalDriveRecycleBin\": $smb_recycle}"
expect 200
[[ "$(json '.data.personalDriveRecycleBin')" == "$smb_recycle" ]] || fail "the switch did not go back: $last"

step "s. a manual clean-up (POST /api/v1/cleanup?force=true)"
call POST "$internal/v1/cleanup?force=true" "$owner"
expect 200
body_has '.data.startedAt != null and .data.finishedAt != null' || fail "no finished run in: $last"
call POST "$internal/v1/cleanup" "$owner"
expect 429
call POST "$internal/v1/cleanup?force=true" "$editor"
expect 403
