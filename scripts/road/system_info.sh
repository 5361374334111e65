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

step "s. device info shows when the console started, as its status says (GET /api/v1/systems/device-info)"
# The console core's status names its start-up time; the device information
# shows that time, not the program's own start.
console_started="2026-12-30T08:15:00Z"
out=$(ctl stream set console_status "{\"state\":\"STATE_RUNNING\",\"startupTime\":\"$console_started\"}" 2>&1) ||
  fail "ctl stream set console_status answered $?: $out"
started_shown() {
  call GET "$sys/device-info" "$editor"
  [[ "$code" == 200 ]] && body_has --arg t "$console_started" '.data.startupTime == $t'
}
until_ok 30 "the console's start-up time in the device info" started_shown

step "s. system info public and signed-in (GET /public/api/v1/systems/info, /api/v1/systems/info)"
call GET "$public/v1/systems/info" "" -k
expect 200
body_has '.data == {"isSetup": true}' || fail "the public answer shows more than the set-up flag: $last"
call GET "$sys/info" "$editor"
expect 200
body_has '.data.console.name != "" and (.data.features.remoteBackup.b2.supported == true) and has("data")' ||
  fail "system info without the console or the features: $last"

step "s. the family cloud feature follows the cloud storage gate (GET /api/v1/systems/info, /v1/access-config)"
# The run's configuration names the access configuration (the account API
# stand-in's document); the feature is reported only where the run has the
# cloud storage and the document says enabled and released. The gate keeps
# a good document for five minutes, so the road reads what it says now and
# that the gate fetched it.
run_config="${SUNDREL_SANDBOX:?}/state/sundrel/config.json"
access_url=$(jq -r '.cloudStorage.accessConfigURL // ""' "$run_config")
[[ -n "$access_url" ]] || fail "the run names no cloud storage access configuration"
access_doc=$(curl -sS -f --max-time 10 "$access_url") || fail "the access configuration at $access_url is not served"
released=$(jq -r '(.enabled == true and .released == true)' <<<"$access_doc")
if jq -e '(.ncs.apiBaseUrl // "") != ""' "$run_config" >/dev/null 2>&1; then
  expected=$released
else
  expected=false
fi
call GET "$sys/info" "$editor"
expect 200
body_has --argjson e "$expected" '.data.features.remoteBackup.ncs.supported == $e and
  .data.features.m365.ncsBackup.supported == ($e and .data.features.m365.oneDrive.supported)' ||
  fail "the family cloud feature is not $expected (document $access_doc): $last"
if [[ "$expected" == true ]]; then
  asked=$(curl -sS -f --unix-socket "$SUNDREL_SANDBOX/run/control.sock" http://platformd/ncscloud/calls |
    jq '[.[] | select(.route == "access-config" and .status == 200)] | length') ||
    fail "the account API stand-in's calls cannot be read"
  ((asked > 0)) || fail "the feature report did not ask the cloud storage gate"
fi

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
