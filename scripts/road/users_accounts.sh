# Road steps of this family; sourced by scripts/main_road.sh.
# A user made over the users routes with a storage profile gets its personal
# drive on the console's default pool (an unknown pool is refused), and is
# removed again; the notification settings a GET gives are put back as they
# are.

users="$internal/v1/users"
# A name of this run's own, so that the steps also run after README's walk.
road_user="tcarol$RANDOM"

step "t. a user made with a storage profile gets a personal drive (POST /api/v1/users, GET /api/v1/systems/storage/personal)"
call POST "$users" "$owner" -H 'Content-Type: application/json' \
  --data "{\"firstName\": \"Road\", \"lastName\": \"Carol\", \"username\": \"$road_user\", \"password\": \"Road-pass-12345\",
           \"storageProfile\": {\"quota\": 1, \"storagePoolId\": \"no-such-pool\"}}"
expect 400
body_has '.err.metadata.error == "storage pool not found"' || fail "an unknown pool is not named: $last"
call POST "$users" "$owner" -H 'Content-Type: application/json' \
  --data "{\"firstName\": \"Road\", \"lastName\": \"Carol\", \"username\": \"$road_user\", \"password\": \"Road-pass-12345\",
           \"storageProfile\": {\"quota\": 1}}"
expect 201
road_user_id=$(json '.data.id')
[[ "$road_user_id" =~ $uuid_re ]] || fail "no id of the new user: $last"
body_has '(.data | has("invitation")) | not' || fail "an invitation was named for a user with a password: $last"
# listed_drive: the personal drives listed hold the new user's, of 1 GB.
listed_drive() {
  call GET "$internal/v1/systems/storage/personal" "$owner"
  [[ "$code" == 200 ]] &&
    body_has --arg id "$road_user_id" '[.data[] | select(.user.id == $id and .storageProfile.quota == 1)] | length == 1'
}
until_ok 30 "the new user's personal drive" listed_drive

step "t. the new user's views show the full name the directory keeps (GET /api/v1/users/{id}, GET /api/v1/users)"
call GET "$users/$road_user_id" "$owner"
expect 200
body_has '.data.fullName == "Road Carol"' || fail "the user read by id has no full name: $last"
call GET "$users" "$owner"
expect 200
body_has --arg id "$road_user_id" '[.data[] | select(.id == $id and .fullName == "Road Carol")] | length == 1' ||
  fail "the list shows no full name for the new user: $last"

step "t. ctl user add refuses a password outside the 12 to 64 rule"
if out=$(ctl user add "tshort$RANDOM" --role user --password 'short' 2>&1); then fail "ctl took the password 'short': $out"; fi
[[ "$out" == *"12 to 64 characters"* ]] || fail "the refusal does not say why: $out"

step "t. a user made with an e-mail and no password gets its invitation (POST /api/v1/users)"
road_invited="tinvited$RANDOM"
call POST "$users" "$owner" -H 'Content-Type: application/json' \
  --data "{\"firstName\": \"Road\", \"lastName\": \"Invited\", \"username\": \"$road_invited\",
           \"email\": \"$road_invited@example.com\"}"
expect 201
road_invited_id=$(json '.data.id')
[[ "$road_invited_id" =~ $uuid_re ]] || fail "no id of the invited user: $last"
body_has '.data.invitation.sent == true' || fail "the invitation was not sent: $last"
call PUT "$users/$road_invited_id/status" "$owner" -H 'Content-Type: application/json' --data '{"status": "deactivated"}'
expect 200
call DELETE "$users/$road_invited_id" "$owner"
expect 200

step "t. the new user removed again (PUT /api/v1/users/{id}/status, DELETE /api/v1/users/{id})"
call PUT "$users/$road_user_id/status" "$owner" -H 'Content-Type: application/json' --data '{"status": "deactivated"}'
expect 200
call DELETE "$users/$road_user_id" "$owner"
expect 200
call GET "$users/$road_user_id" "$owner"
expect 404

step "t. the notification settings a GET gives are put back as they are (PUT /api/v1/users/me/notification-config)"
call GET "$users/me/notification-config" "$owner"
expect 200
road_config=$(jq -c .data "$work/body")
body_has '.data.storagePoolFailed | type == "number"' || fail "the flags are not method sets: $last"
call PUT "$users/me/notification-config" "$owner" -H 'Content-Type: application/json' --data "$road_config"
expect 200
call GET "$users/me/notification-config" "$owner"
expect 200
body_has --argjson was "$road_config" '.data == $was' || fail "the settings changed when put back: $last"

step "t. a manager's console login token, taken once from the public server (POST /api/v1/auth/qva-login-token, GET /public/api/v1/auth/qva-login-token?id=)"
call POST "$internal/v1/auth/qva-login-token" "$owner"
expect 200
road_token_id=$(jq -r '.data.id // empty' "$work/body")
[[ "$road_token_id" =~ ^[0-9a-f-]{36}$ ]] || fail "no token id: $last"
call POST "$internal/v1/auth/qva-login-token" "$editor"
expect 403
call GET "$public/v1/auth/qva-login-token?id=$road_token_id" "" -k
expect 200
body_has '.data.token == "console-auth-token" and (.data.ssoId | type == "string")' || fail "not this console's token: $last"
call GET "$public/v1/auth/qva-login-token?id=$road_token_id" "" -k
expect 404
