# The system routes' road steps of this family; sourced by scripts/main_road.sh.
# Device and system information, the identity answers, the file-operation
# load, and the setting summary and preference changed and read back.

sys="$internal/v1/systems"

step "s. device info with the console state (GET /api/v1/systems/device-info)"
call GET "$sys/device-info" "$editor"
expect 200
body_has '.type == "single" and (.data.status | test("^STATE_")) and (.data.isNCSAdopted | type == "boolean")' ||
  fail "no console state or adoption flag: $last"
body_has '.data.name != "" and (.data.networkInterfaces | type == "array") and (.data.memory | has("total"))' ||
  fail "device info without the console's figures: $last"
call GET "$internal/v2/systems/device-info" "$editor"
expect 200
body_has '(.status | test("^STATE_")) and (has("type") | not)' || fail "v2 device info is not the record: $last"
call GET "$sys/device-info" ""
expect 403

step "s. system info public and signed-in (GET /public/api/v1/systems/info, /api/v1/systems/info)"
call GET "$public/v1/systems/info" "" -k
expect 200
body_has '.data == {"isSetup": true}' || fail "the public answer shows more than the set-up flag: $last"
call GET "$sys/info" "$editor"
expect 200
body_has '.data.console.name != "" and (.data.features.remoteBackup.b2.supported == true) and has("data")' ||
  fail "system info without the console or the features: $last"

step "s. file-operation load, identity and enterprise info (GET /api/v1/systems/performance/file-operations, /identity, /nid-enterprise)"
call GET "$sys/performance/file-operations" "$editor"
expect 200
body_has '.data.busy | type == "boolean"' || fail "no busy flag: $last"
call GET "$sys/identity" "$editor"
expect 200 500
call GET "$sys/nid-enterprise" "$owner"
expect 200 500
if [[ "$code" == 200 ]]; then
  body_has '(.data.adopted | type == "boolean") and (.data.ncsAdopted | type == "boolean")' || fail "enterprise info: $last"
fi

step "s. an asset path that leaves its folder is refused (GET /api/v1/systems/assets/..%2F..)"
call GET "$sys/assets/..%2F..%2Fetc%2Fpasswd" "$editor"
expect 301 400 404
if grep -q 'root:' "$work/body"; then fail "an asset path escaped its folder: $last"; fi

step "s. the setting summary changed and read back (PUT /api/v1/settings/summary)"
call GET "$internal/v1/settings/summary" "$editor"
expect 200
invoked=$(json '.data.invoked')
call PUT "$internal/v1/settings/summary" "$editor" -H 'Content-Type: application/json' --data '{"invoked": true}'
expect 403
call PUT "$internal/v1/settings/summary" "$owner" -H 'Content-Type: application/json' --data '{"invoked": "yes"}'
expect 400
call PUT "$internal/v1/settings/summary" "$owner" -H 'Content-Type: application/json' --data '{"invoked": true}'
expect 200
call GET "$internal/v1/settings/summary" "$editor"
expect 200
body_has '.data.invoked == true and (.data | has("createdSharedDrives"))' || fail "the summary did not keep the change: $last"
summary=$(jq -c .data "$work/body")
call PUT "$internal/v1/settings/summary" "$owner" -H 'Content-Type: application/json' --data "$summary"
expect 200
if [[ "$invoked" == false ]]; then
  call PUT "$internal/v1/settings/summary" "$owner" -H 'Content-Type: application/json' --data '{"invoked": false}'
  expect 200
fi

step "s. the preference changed and read back (PUT /api/v1/settings/preference)"
call PUT "$internal/v1/settings/preference" "$owner" -H 'Content-Type: application/json' --data '{"showHiddenFiles": true}'
expect 200
call GET "$internal/v1/settings/preference" "$editor"
expect 200
body_has '.data.showHiddenFiles == true' || fail "the preference did not keep the change: $last"
call PUT "$internal/v1/settings/preference" "$owner" -H 'Content-Type: application/json' --data '{"showHiddenFiles": false}'
expect 200
