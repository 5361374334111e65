# Road steps of this family; sourced by scripts/main_road.sh.
# Requests that name a personal drive, a shared drive or a user that does
# not exist: each answers 404 with a message, never a 500, and no answer
# names a server path (the pools' "/volume" or the sandbox). Nothing is
# changed: every request here is refused.

# unknown_refused: the last answer is a 404 with a message that names no
# server path.
unknown_refused() {
  expect 404
  body_has '(.err.msg // "") != ""' || fail "the answer has no message: $last"
  if grep -q -e '/volume' -e "${SUNDREL_SANDBOX:?}" "$work/body"; then fail "the answer names a server path: $last"; fi
}

step "t. an unknown personal drive is not streamed (GET /api/v1/systems/storage/personal/:id/files)"
call GET "$internal/v1/systems/storage/personal/$(cat /proc/sys/kernel/random/uuid)/files" "$owner"
unknown_refused

step "t. a shared drive that does not exist is not found for a manager (GET, POST, DELETE /api/v1/resources/shared/Nope/x)"
for method in GET POST DELETE; do
  call "$method" "$internal/v1/resources/shared/Nope/x" "$owner"
  unknown_refused
  body_has '.err.msg == "shared drive not found"' || fail "unexpected answer: $last"
done

step "t. a manager naming a user that does not exist gets 404 (DELETE /api/v1/snapshots/personal/:id, PATCH and GET /api/v1/snapshot-settings/personal/:id)"
nobody=$(cat /proc/sys/kernel/random/uuid)
call DELETE "$internal/v1/snapshots/personal/$nobody" "$owner"
unknown_refused
call PATCH "$internal/v1/snapshot-settings/personal/$nobody" "$owner" -H 'Content-Type: application/json' \
  --data '{"maxSnapshots": 2}'
unknown_refused
call GET "$internal/v1/snapshot-settings/personal/$nobody" "$owner"
unknown_refused
body_has '.err.msg == "user not found"' || fail "unexpected answer: $last"
