# The framework routes' road steps; sourced by scripts/main_road.sh. The
# routes the console core calls on the internal server (status, manifest,
# devices, cloud, storage state), then a console backup and a restore as the
# console asks for them (the ctl "console" verbs), a partial restore, a
# refused folder, the status back at READY with storage ready again, and a
# support collection started.
# Best run last: the restore re-provisions the pools.

fw="$internal"

# console VERB ARGS...: one ctl console verb; its relay ({"status", "body"}) in
# $work/body and the application's HTTP status in `code`.
console() {
  ctl console "$@" >"$work/body" 2>"$work/ctl.err" || true
  code=$(jq -r '.status // "none"' "$work/body" 2>/dev/null || echo none)
  last="ctl console $* -> $code $(head -c 600 "$work/body" | tr -c '[:print:]' ' ') $(tr '\n' ' ' <"$work/ctl.err")"
}
status_ready() {
  call GET "$fw/status" ""
  [[ "$code" == 200 ]] && body_has '.data.controllerStatus == "READY" and (.data | has("restorePercentage") | not)'
}
storage_ready() {
  call GET "$fw/storage-state" ""
  [[ "$code" == 200 ]] && body_has '.data.ready == true'
}

step "fw. the console status, manifest, devices, cloud and storage state (GET /api/status, /manifest, /devices, /cloud, /storage-state)"
call GET "$fw/status" ""
expect 200
body_has '.type == "single" and .data.isConfigured == true and .data.controllerStatus == "READY" and
  (.data.info | has("startedAt") and has("ready") and has("adoptedDevicesCount"))' || fail "no status record: $last"
call GET "$fw/manifest" ""
expect 200
run_config="${SUNDREL_SANDBOX:?}/state/sundrel/config.json"
body_has --arg n "$(jq -r '.manifest.name' "$run_config")" --arg v "$(jq -r '.manifest.version' "$run_config")" \
  '.data.name == $n and .data.version == $v' || fail "the manifest is not the run's: $last"
call GET "$fw/devices" ""
expect 200
body_has '.type == "collection" and (.data | type == "array")' || fail "no device list: $last"
call GET "$fw/cloud" ""
expect 200
body_has '(.data.connected | type == "boolean") and (.data.deviceId | type == "string")' || fail "no cloud state: $last"
call GET "$fw/storage-state" ""
expect 200
body_has '.data.ready == true and (.data.pools | length > 0) and
  ([.data.pools[] | select(.state == "provisioned")] | length > 0)' || fail "storage is not ready: $last"

step "fw. the console's own calls refuse every console user and relayed callers (403: /api/cloud, backup export and import, support dump)"
refused_dir="$work/refused-export"
for as in "$owner" "$editor" "00000000-0000-4000-8000-00000000dead" "not-a-user"; do
  call GET "$fw/cloud" "$as"
  expect 403
  ! grep -q deviceAuth "$work/body" || fail "the cloud state went to a console user: $last"
  call POST "$fw/backup/export" "$as" -H 'Content-Type: application/json' --data "{\"dir\": \"$refused_dir\"}"
  expect 403
  call POST "$fw/backup/import" "$as" -H 'Content-Type: application/json' --data "{\"dir\": \"$work\"}"
  expect 403
  call POST "$fw/support-dump" "$as"
  expect 403
  for path in status manifest devices storage-state; do
    call GET "$fw/$path" "$as"
    expect 200
  done
done
call POST "$fw/backup/export" "" -H 'X-Forwarded-For: 198.51.100.7' -H 'Content-Type: application/json' \
  --data "{\"dir\": \"$refused_dir\"}"
expect 403
[[ ! -e "$refused_dir" ]] || fail "a refused export wrote its folder"
status_ready || fail "a refused call changed the status: $last"

step "fw. a console backup asked by the console core (ctl console backup DIR --full)"
backup_dir="$work/console-backup"
console backup "$backup_dir" --full
[[ "$code" == 200 ]] || fail "the backup was not made: $last"
for f in personal_drive_snapshots.json shared_drive_snapshots.json console.json; do
  [[ -s "$backup_dir/$f" ]] || fail "the backup folder has no $f: $(ls -l "$backup_dir" 2>&1 | tr '\n' ' ')"
done
jq -e '.ConsoleID | type == "string"' "$backup_dir/console.json" >/dev/null || fail "console.json names no console"

step "fw. the console restores it, the status goes back to READY (ctl console restore DIR, ctl console status)"
# The status is read while the restore runs; what it showed is printed.
seen="$work/restore-states"
: >"$seen"
(
  for _ in $(seq 1 200); do
    ctl console status 2>/dev/null | jq -r '.body.data | "\(.controllerStatus) \(.restorePercentage // "-")"' >>"$seen" ||
      true
    sleep 0.1
  done
) &
watcher=$!
console restore "$backup_dir"
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
[[ "$code" == 200 ]] || fail "the restore failed: $last"
printf 'main_road:   status during the restore: %s\n' "$(uniq "$seen" | tr '\n' ',' | head -c 300)"
until_ok 30 "the status READY without a percentage" status_ready
console status
[[ "$code" == 200 ]] && jq -e '.body.data.controllerStatus == "READY"' "$work/body" >/dev/null ||
  fail "ctl console status does not show READY: $last"
# The restore re-provisions the pools.
until_ok 120 "storage ready after the restore" storage_ready

step "fw. a restore of part of the data is its own answer (ctl console restore DIR: 207 partial)"
partial_dir="$work/console-backup-partial"
cp -r "$backup_dir" "$partial_dir"
rm -f "$partial_dir/shared_drive_snapshots.json"
console restore "$partial_dir"
[[ "$code" == 207 ]] || fail "a partial restore is not answered 207: $last"
jq -e '.body.data.restore == "partial" and (.body.data.error | test("shared_drive_snapshots"))' "$work/body" >/dev/null ||
  fail "the answer does not name the partial restore: $last"
until_ok 30 "the status READY after the partial restore" status_ready
until_ok 120 "storage ready after the partial restore" storage_ready
# A whole restore again: the last restore recorded is a success, so the
# snapshot routine runs on as before.
console restore "$backup_dir"
[[ "$code" == 200 ]] || fail "the restore after the partial one failed: $last"
until_ok 120 "storage ready after the last restore" storage_ready

step "fw. folders the backup must not be handed are refused (POST /api/backup/import, /api/backup/export)"
call POST "$fw/backup/import" "" -H 'Content-Type: application/json' --data '{"dir": "relative/folder"}'
expect 400
call POST "$fw/backup/export" "" -H 'Content-Type: application/json' --data "{\"dir\": \"$work/../escape\"}"
expect 400
call POST "$fw/backup/import" "" -H 'Content-Type: application/json' --data "{\"dir\": \"$work/none-such\"}"
expect 400
[[ ! -e "$work/../escape" ]] || fail "a refused export wrote its folder"
status_ready || fail "a refused request changed the status: $last"

step "fw. a support collection started as the console asks for one (POST /api/support-dump)"
call POST "$fw/support-dump" ""
expect 202
body_has '.type == "single" and (.data.key | type == "string" and length > 0)' || fail "no collection key: $last"
