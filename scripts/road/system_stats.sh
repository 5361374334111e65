# The system routes' road steps of this family; sourced by scripts/main_road.sh.
# Online users and active connections while an SMB session is open, the
# pools' and disks' IO history once the collectors ran, the network
# throughput, and the snapshot overviews once the owner's drive has a
# snapshot schedule.

# --- online users and active connections over SMB ------------------------------

step "st. ed may not read who is online (GET /api/v1/systems/online-users as ed)"
call GET "$internal/v1/systems/online-users" "$editor"
expect 403

step "st. a user with an SMB password (ctl user add sam --password)"
out=$(ctl user add sam --role user --password 'Sam-pass-2024' 2>&1) || fail "ctl user add sam answered $?: $out"
sam=$(printf '%s' "$out" | tr -d '[:space:]')
[[ "$sam" =~ $uuid_re ]] || fail "ctl user add printed no user id alone: $out"

smb_conf=$(ctl endpoints | jq -r '.services.zdcd.smbConf // empty')
if [[ -n "$smb_conf" ]]; then
  smb_auth="$work/sam.auth"
  printf 'username = sam\npassword = Sam-pass-2024\n' >"$smb_auth"
  chmod 600 "$smb_auth"
  smb_reachable() {
    local rc=0
    smbclient "//127.0.0.1/IPC\$" -s "$smb_conf" -A "$smb_auth" -c exit >"$work/smb.out" 2>&1 || rc=$?
    last="smbclient exit $rc: $(tail -c 300 "$work/smb.out" | tr -c '[:print:]' ' ')"
    return "$rc"
  }
  until_ok 60 "sam's SMB account" smb_reachable

  step "st. sam online while an smbclient session is open (GET /api/v1/systems/online-users)"
  # The session stays while smbclient waits for commands on the pipe.
  mkfifo "$work/smb.in"
  smbclient "//127.0.0.1/IPC\$" -s "$smb_conf" -A "$smb_auth" <"$work/smb.in" >"$work/smb-session.out" 2>&1 &
  smb_pid=$!
  exec 7>"$work/smb.in"
  sam_online() {
    call GET "$internal/v1/systems/online-users" "$owner"
    [[ "$code" == 200 ]] && body_has --arg id "$sam" '.data.users | index($id)'
  }
  until_ok 30 "sam among the online users" sam_online

  step "st. the session counts as a file-service connection (GET /api/v2/systems/active-connections)"
  smb_counted() {
    call GET "$internal/v2/systems/active-connections" "$owner"
    [[ "$code" == 200 ]] && body_has '.fileServices >= 1 and (.web | type == "number") and (.identity | type == "number")'
  }
  until_ok 30 "the SMB session in the active connections" smb_counted

  step "st. sam offline once the session ends (GET /api/v1/systems/online-users)"
  exec 7>&-
  wait "$smb_pid" 2>/dev/null || true
  sam_offline() {
    call GET "$internal/v1/systems/online-users" "$owner"
    [[ "$code" == 200 ]] && ! body_has --arg id "$sam" '.data.users | index($id)'
  }
  until_ok 30 "sam gone from the online users" sam_offline
else
  printf 'main_road: note: platformd runs without --real-smb; the SMB session steps are left out\n'
  step "st. online users and active connections answer (GET online-users, active-connections)"
  call GET "$internal/v1/systems/online-users" "$owner"
  expect 200
  body_has '.data.users | type == "array"' || fail "no user list: $last"
  call GET "$internal/v2/systems/active-connections" "$owner"
  expect 200
  body_has '.fileServices | type == "number"' || fail "no connection counts: $last"
fi

step "st. the sign-ins of the last day by platform (GET /api/v1/systems/recent-signins)"
call GET "$internal/v1/systems/recent-signins" "$owner"
expect 200
body_has '.data.count >= 0 and ([.data.statistics[].type] | index("Windows"))' || fail "no sign-in statistics: $last"
signins_before=$(json '[.data.statistics[] | select(.type == "Windows")][0].local')

step "st. a sign-in on the console's own page counts as a local Windows sign-in (POST /api/v1/access)"
call POST "$internal/v1/access" "$editor" -H 'Content-Type: application/json' \
  -H 'User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36' \
  --data '{"LoginType": "local_nos"}'
expect 200
# The sign-in is a system event, written by the event service's next flush.
signin_counted() {
  call GET "$internal/v1/systems/recent-signins" "$owner"
  [[ "$code" == 200 ]] && body_has --argjson b "$signins_before" \
    '([.data.statistics[] | select(.type == "Windows")][0] | .local > $b and .total == .local + .remote)
     and .data.count == ([.data.statistics[].total] | add)'
}
until_ok 30 "the sign-in in the recent sign-ins" signin_counted

# --- IO statistics --------------------------------------------------------------

step "st. a bin narrower than a minute is refused (GET /api/v1/systems/storage-io-stats?interval=10)"
call GET "$internal/v1/systems/storage-io-stats?interval=10" "$owner"
expect 400
body_has '.err.metadata.error | test("interval")' || fail "no interval message: $last"

step "st. the pool's IO history after the collector ran (GET /api/v1/systems/storage-io-stats?poolId=)"
# The collector's latest sample of the pool is there once the pool reported
# its totals; a history row closes only when a second sample falls into a
# later minute, which the stand-in's pools report only when their state
# changes (a sync, growth or repair).
pool_io_recorded() {
  call GET "$internal/v1/systems/storage-io-stats?poolId=$pool&start=$(($(date +%s) - 86400))&interval=60" "$owner"
  [[ "$code" == 200 ]] && body_has --arg p "$pool" \
    '.data.pools[0].storagePoolID == $p and (.data.pools[0].latest.readKBPS | type == "number") and (.data.pools[0].stats | type == "array")'
}
until_ok 60 "the pool's latest IO sample" pool_io_recorded

step "st. the same over v2 for managers only (GET /api/v2/systems/storage-pool-io)"
call GET "$internal/v2/systems/storage-pool-io" "$editor"
expect 403
call GET "$internal/v2/systems/storage-pool-io?poolId=$pool&start=$(($(date +%s) - 86400))" "$owner"
expect 200
body_has --arg p "$pool" '.pools[0].storagePoolID == $p and (.pools[0].latest != null)' || fail "no v2 pool history: $last"

step "st. the disks' history of the pool (GET /api/v2/systems/disk-stats?poolId=)"
# The LVM/Btrfs stand-in's disks report no IO counters; a changed
# temperature is what makes a disk report its statistics. Such a disk gets
# one row a minute, from its first report in that minute (written in the
# background), so the temperature changes each second until a row holds it.
disk_recorded() {
  local t=$((41 + SECONDS % 2))
  ctl disk set 1 "{\"device\":\"sda\",\"serial\":\"${bay1_serial:-ROAD1}\",\"size\":4398046511104,\"rpm\":7200,\"smart\":{\"temperature_celsius\":$t}}" \
    >/dev/null 2>&1 || return 1
  call GET "$internal/v2/systems/disk-stats?poolId=$pool&start=$(($(date +%s) - 86400))" "$owner"
  [[ "$code" == 200 ]] && body_has '[.stats[]? | select(.slotID == "1" and .temperature >= 41)] | length > 0'
}
until_ok 90 "bay 1's raised temperature in the disk history" disk_recorded
body_has --arg p "$pool" 'all(.stats[]; .storagePoolIDs | index($p))' \
  || fail "a disk of another pool in the pool's history: $last"
call GET "$internal/v2/systems/disk-stats?interval=1s" "$owner"
expect 400

step "st. the network throughput (GET /api/v2/systems/network-io)"
call GET "$internal/v2/systems/network-io" "$owner"
expect 200
body_has '(.receiveKBPS | type == "number") and (.transmitKBPS | type == "number")' || fail "no network rates: $last"

# --- snapshot overviews ---------------------------------------------------------

step "st. the owner's drive snapshots every hour (PUT /api/v1/snapshot-settings/personal/:id)"
call PUT "$internal/v1/snapshot-settings/personal/$owner" "$owner" -H 'Content-Type: application/json' \
  --data '{"schedule":{"interval":60,"weekdays":"*","firstRunTime":"00:00","lastRunTime":"23:00","enable":true},"maxSnapshots":10}'
expect 200

step "st. the snapshot overview lists the owner's drive with its schedule (GET /api/v1/systems/snapshot)"
call GET "$internal/v1/systems/snapshot" "$editor"
expect 403
call GET "$internal/v1/systems/snapshot" "$owner"
expect 200
body_has --arg id "$owner" '.data.personal[] | select(.user.id == $id) | .schedule.enable == true' \
  || fail "the owner's drive without its schedule: $last"

step "st. the own drive's snapshot summary (GET /api/v1/systems/snapshot/mydrive)"
call GET "$internal/v1/systems/snapshot/mydrive" "$owner"
expect 200
body_has '.data.maxCount == 10 and (.data.totalCount | type == "number")' || fail "no summary of the own drive: $last"

step "st. the schedule overview holds the coming runs (GET /api/v1/systems/snapshot/schedule-overview?futureDays=2)"
call GET "$internal/v1/systems/snapshot/schedule-overview?pastDays=1&futureDays=2" "$owner"
expect 200
body_has '[.data.scheduledRuns[] | select(.snapshotType == "personal-drive")] | length >= 24' \
  || fail "no scheduled runs of the owner's drive: $last"
call GET "$internal/v1/systems/snapshot/schedule-overview?pastDays=-1" "$owner"
expect 400

step "st. hourly runs make the coming days busy (GET .../schedule-overview/busy-days?futureDays=3)"
call GET "$internal/v1/systems/snapshot/schedule-overview/busy-days?futureDays=3" "$owner"
expect 200
tomorrow=$(date -d tomorrow +%F)
body_has --arg d "$tomorrow" '.data[] | select(.date == $d) | .scheduledRuns >= 24' || fail "tomorrow not busy: $last"

step "st. the schedule switched off again (PUT /api/v1/snapshot-settings/personal/:id)"
call PUT "$internal/v1/snapshot-settings/personal/$owner" "$owner" -H 'Content-Type: application/json' \
  --data '{"schedule":{"interval":60,"weekdays":"*","firstRunTime":"08:00","lastRunTime":"18:00","enable":false},"maxSnapshots":10}'
expect 200
