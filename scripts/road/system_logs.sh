# The system routes' road steps of this family; sourced by scripts/main_road.sh.
# The system event log over both versions: the pool and the shared drive team
# made at the start of the road are in it with their texts, the keyword
# suggestions count them, and the definitions give the filter vocabulary.

step "s. the system log holds the pool and team created (GET /api/v2/systems/logs)"
log_has_created() {
  call GET "$internal/v2/systems/logs?eventName=StoragePoolCreated,SharedDriveCreated&limit=1000" "$owner"
  [[ "$code" == 200 ]] &&
    body_has --arg p "$pool" \
      '[.entries[] | select(.name == "StoragePoolCreatedV1" and .panelData.storagePool.data.id == $p
                            and (.description | test(" was created with ")))] | length >= 1' &&
    body_has --arg t "$team" \
      '[.entries[] | select(.name == "SharedDriveCreatedV1" and .panelData.sharedDrive.data.id == $t
                            and (.description | contains("created a new shared drive, team.")))] | length >= 1'
}
until_ok 30 "the pool-created and drive-created events in the log" log_has_created
call GET "$internal/v2/systems/logs?limit=1" "$owner"
expect 200
body_has '(.entries | length) == 1 and (.nextPageToken | type == "string") and (.entries[0].description | length > 0)' ||
  fail "the newest entry without its text or a next page: $last"
next=$(json '.nextPageToken')
call GET "$internal/v2/systems/logs?limit=1&pageToken=$next" "$owner"
expect 200
body_has '(.entries | length) == 1' || fail "no second page: $last"
call GET "$internal/v2/systems/logs" "$editor"
expect 403

step "s. the same over v1, for managers only (GET /api/v1/systems/logs)"
call GET "$internal/v1/systems/logs?type=userAndDriveManagement&keywords=team&limit=1000" "$owner"
expect 200
body_has --arg t "$team" '.type == "single" and
    ([.data.entries[] | select(.name == "SharedDriveCreatedV1" and .panelData.sharedDrive.data.id == $t)] | length >= 1)
    and ([.data.entries[] | select(.type != "userAndDriveManagement")] | length == 0)' ||
  fail "the v1 log without team's creation or with other types: $last"
call GET "$internal/v1/systems/logs?type=storagePool&severity=low" "$owner"
expect 200
body_has '[.data.entries[] | select(.name == "StoragePoolCreatedV1")] | length >= 1' || fail "no pool creation in v1: $last"
call GET "$internal/v1/systems/logs" "$editor"
expect 403
call GET "$internal/v1/systems/logs?limit=0" "$owner"
expect 400
call GET "$internal/v2/systems/logs?before=yesterday" "$owner"
expect 400
body_has '.err.msg | test("invalid before")' || fail "no reason for the bad time: $last"

step "s. keyword suggestions for team (GET /api/v1/systems/logs/keyword-recommendations)"
call GET "$internal/v1/systems/logs/keyword-recommendations?keyword=team" "$owner"
expect 200
body_has '.type == "collection" and ([.data[] | select(.keyword == "team" and .count >= 1)] | length == 1)' ||
  fail "no count for team: $last"
call GET "$internal/v1/systems/logs/keyword-recommendations" "$owner"
expect 400

step "s. the log definitions (GET /api/v2/systems/log-definitions)"
call GET "$internal/v2/systems/log-definitions" "$owner"
expect 200
body_has '(.types | map(.name) | index("scrubbing")) and (.severities == ["low", "medium", "high", "very_high"])
    and ([.definitions[] | select(.name == "StoragePoolCreatedV1" or .name == "SharedDriveCreatedV1")] | length == 2)
    and ([.generalEventNames[] | select(.name == "SharedDriveCreated")] | length == 1)' ||
  fail "the definitions lack the types, severities or the creation events: $last"
call GET "$internal/v2/systems/log-definitions" "$editor"
expect 403

step "s. every entry names who acted and on whom: no text with an empty name (GET /api/v2/systems/logs)"
call GET "$internal/v2/systems/logs?limit=1000" "$owner"
expect 200
body_has '[.entries[] | select(.name | startswith("SharedLinksPermission"))] | length >= 1' ||
  fail "the shared links switch of the road is not in the log: $last"
empty=$(jq -c '[.entries[] | select(.description | test("  | \\.$| by \\.$")) | {name, description}]' "$work/body")
[[ "$empty" == "[]" ]] || fail "entries whose text lost a name: $empty"
