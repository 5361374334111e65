# The system routes' road steps of this family; sourced by scripts/main_road.sh.
# The speed test both ways, then fan control through the sandbox's hardware
# tool with its event in the system log, and the fan back to the balanced
# profile.

# --- the speed test ------------------------------------------------------------

step "hw. the speed test counts an upload (POST /api/v2/speed-test/upload)"
head -c 3000000 /dev/urandom >"$work/speed-upload"
call POST "$internal/v2/speed-test/upload" "$owner" -H 'Content-Type: application/octet-stream' \
  --data-binary @"$work/speed-upload"
expect 200
[[ "$(json .bytes)" == 3000000 ]] || fail "the upload counted $(json .bytes) bytes, not 3000000: $last"
body_has '.elapsedMs | numbers' || fail "the upload answered no time: $last"

step "hw. the speed test sends the size asked (GET /api/v2/speed-test/download?size=2500000)"
call GET "$internal/v2/speed-test/download?size=2500000" "$owner"
expect 200
got=$(stat -c %s "$work/body")
[[ "$got" == 2500000 ]] || fail "the download sent $got bytes, not 2500000"

step "hw. a download past the limit is refused (GET /api/v2/speed-test/download?size=huge)"
call GET "$internal/v2/speed-test/download?size=99999999999" "$owner"
expect 400

# --- fan control ---------------------------------------------------------------

step "hw. the fan profiles (GET /api/v2/systems/fan-control)"
call GET "$internal/v2/systems/fan-control" "$owner"
expect 200
body_has '.supported == true and (.profiles | index("cooling"))' || fail "no cooling profile offered: $last"

step "hw. ed may not change the fan (PUT /api/v2/systems/fan-control as ed)"
call PUT "$internal/v2/systems/fan-control" "$editor" -H 'Content-Type: application/json' \
  --data '{"profile":"cooling"}'
expect 403

step "hw. the fan set to cooling (PUT /api/v2/systems/fan-control)"
call PUT "$internal/v2/systems/fan-control" "$owner" -H 'Content-Type: application/json' \
  --data '{"profile":"cooling"}'
expect 200
[[ "$(json .profile)" == cooling ]] || fail "the change answered another profile: $last"
call GET "$internal/v2/systems/fan-control" "$owner"
expect 200
[[ "$(json .profile)" == cooling ]] || fail "the fan reads back $(json .profile), not cooling: $last"

step "hw. the \"Cooling Mode\" event in the system log (GET /api/v2/systems/logs)"
cooling_logged() {
  call GET "$internal/v2/systems/logs" "$owner"
  [[ "$code" == 200 ]] && grep -q 'Cooling Mode' "$work/body"
}
until_ok 30 "the Cooling Mode event in the log" cooling_logged

step "hw. a profile the console does not offer is refused (PUT /api/v2/systems/fan-control)"
call PUT "$internal/v2/systems/fan-control" "$owner" -H 'Content-Type: application/json' \
  --data '{"profile":"Cooling"}'
expect 400

step "hw. the fan back to default (PUT /api/v2/systems/fan-control)"
call PUT "$internal/v2/systems/fan-control" "$owner" -H 'Content-Type: application/json' \
  --data '{"profile":"default"}'
expect 200
call GET "$internal/v2/systems/fan-control" "$owner"
[[ "$(json .profile)" == default ]] || fail "the fan reads back $(json .profile), not default: $last"
