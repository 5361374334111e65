# Road steps of this family; sourced by scripts/main_road.sh.
# A group made over v1 with ed holds a drive role on team over v2, is listed
# by both versions, and goes again; ed keeps his own editor role on team.
# A group of the directory with viewer on team lets its member read team's
# files over HTTP, not write them, and goes again.

groups_v1="$internal/v1/groups"

# The id of the v1 group NAME; empty when there is none.
v1_group_id() {
  call GET "$groups_v1" "$owner"
  expect 200
  json --arg n "$1" '[.data[]? | select(.name == $n)][0].id // empty'
}

step "t. a v1 group with ed (POST /api/v1/groups)"
# A group of an earlier run goes first, so the road can run again.
road_group=$(v1_group_id roadcrew)
if [[ -n "$road_group" ]]; then
  call DELETE "$groups_v1/$road_group" "$owner"
  expect 200
fi
call POST "$groups_v1" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg ed "$editor" '{name: "roadcrew", userIds: [$ed]}')"
expect 201
road_group=$(json '.data.id // empty')
[[ "$road_group" =~ $uuid_re ]] || fail "no group id in the answer: $last"
body_has --arg ed "$editor" '.data.userIds == [$ed]' || fail "the group lacks ed: $last"

step "t. the group given viewer on team over v2 (POST /api/v2/drives/:driveId/group-permissions)"
call POST "$internal/v2/drives/$team/group-permissions" "$editor" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg g "$road_group" '{groupPermissions: [{id: $g, role: "viewer"}]}')"
expect 403
call POST "$internal/v2/drives/$team/group-permissions" "$owner" -H 'Content-Type: application/json' \
  --data '{"groupPermissions": [{"id": "0b7e6c1a-1d2e-4f3a-9b8c-7d6e5f4a3b2c", "role": "viewer"}]}'
expect 404
call POST "$internal/v2/drives/$team/group-permissions" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg g "$road_group" '{groupPermissions: [{id: $g, role: "viewer"}]}')"
expect 204

step "t. both versions list the group, v2 with its role on team (GET /api/v2/groups, /api/v1/groups)"
call GET "$internal/v2/groups" "$owner"
expect 200
body_has --arg g "$road_group" --arg t "$team" \
  '[.groups[] | select(.id == $g and .name == "roadcrew") | .drivePermissions[] | select(.drive.id == $t and .role == "viewer")] | length == 1' ||
  fail "v2 does not list the group with viewer on team: $last"
[[ "$(v1_group_id roadcrew)" == "$road_group" ]] || fail "v1 does not list the group: $last"
call GET "$internal/v2/groups/$road_group" "$owner"
expect 200
body_has --arg t "$team" '.drivePermissions == [{"drive": {"id": $t, "name": "team", "type": "shared"}, "role": "viewer"}]' ||
  fail "the group's own answer: $last"

step "t. the group deleted, ed keeps his editor role on team (DELETE /api/v1/groups/:groupId)"
call DELETE "$groups_v1/$road_group" "$owner"
expect 200
call GET "$internal/v2/groups" "$owner"
expect 200
body_has --arg g "$road_group" '[.groups[] | select(.id == $g)] | length == 0' || fail "v2 still lists the deleted group: $last"
call GET "$internal/v2/groups/$road_group" "$owner"
expect 404
call GET "$internal/v1/shared/team" "$owner"
expect 200
body_has --arg ed "$editor" '[.data.members[]? | select(.id == $ed and .role == "editor")] | length == 1' ||
  fail "ed lost his own editor role on team: $last"

# A group of the identity directory (as README makes one), given viewer on
# team: its member, who holds no role of his own there, reads team's files
# over HTTP as the drive's SMB share lets him, and may not write there.
step "t. a directory group with the user tgroupie (ctl user add, ctl group add)"
grp_member=$(user tgroupie user)
grp_member_known() {
  call GET "$internal/v1/resources/mydrive/" "$grp_member"
  [[ "$code" != 403 ]]
}
until_ok 30 "the user tgroupie known to the program" grp_member_known
# A group of an earlier run goes first, so the road can run again.
if ctl group list | jq -e 'any(.[]; .name == "roadstaff")' >/dev/null; then
  out=$(ctl group remove roadstaff 2>&1) || fail "ctl group remove roadstaff: $out"
fi
out=$(ctl group add roadstaff --user tgroupie 2>&1) || fail "ctl group add roadstaff answered $?: $out"
grp_staff=$(printf '%s' "$out" | tr -d '[:space:]')
[[ "$grp_staff" =~ $uuid_re ]] || fail "ctl group add printed no group id alone: $out"
grp_dir="t-group-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
call POST "$(item "$team" "$grp_dir" "?newFolder=true")" "$editor"
expect 200 201
make_file "$work/grp.bin" 5000
put "$work/grp.bin" "$editor" "$(jq -nc --arg d "/$grp_dir" '{dir: $d, "shared-drive": "team"}')"
call GET "$(item "$team" "$grp_dir/grp.bin")" "$grp_member"
expect 403

step "t. the directory group given viewer on team (POST /api/v2/drives/:driveId/group-permissions)"
call POST "$internal/v2/drives/$team/group-permissions" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg g "$grp_staff" '{groupPermissions: [{id: $g, role: "viewer"}]}')"
expect 204
call GET "$internal/v2/groups/$grp_staff" "$owner"
expect 200
body_has --arg t "$team" '[.drivePermissions[] | select(.drive.id == $t and .role == "viewer")] | length == 1' ||
  fail "the group's role on team is not listed: $last"

step "t. its member reads team's file over HTTP and writes nothing (GET .../files/:filePath, POST ...?newFolder=true)"
call GET "$(item "$team" "$grp_dir/grp.bin")" "$grp_member"
expect 200
call GET "$(item "$team" "$grp_dir/grp.bin" /content)" "$grp_member"
expect 200
[[ "$(sha "$work/body")" == "$(sha "$work/grp.bin")" ]] || fail "the member read other bytes: $last"
call GET "$internal/v1/resources/shared/team/$grp_dir/grp.bin" "$grp_member"
expect 200
call POST "$(item "$team" "$grp_dir/made" "?newFolder=true")" "$grp_member"
expect 403
call POST "$internal/v1/resources/shared/team/$grp_dir/made1" "$grp_member"
expect 403

step "t. the role revoked and the group removed; its member reads nothing of team (ctl group remove)"
call POST "$internal/v2/drives/$team/group-permissions" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -nc --arg g "$grp_staff" '{revokeGroupIds: [$g]}')"
expect 204
out=$(ctl group remove roadstaff 2>&1) || fail "ctl group remove roadstaff: $out"
call GET "$(item "$team" "$grp_dir/grp.bin")" "$grp_member"
expect 403
call DELETE "$internal/v1/resources/shared/team/$grp_dir" "$editor"
expect 200 204
