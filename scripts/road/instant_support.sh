# Instant support's road steps; sourced by scripts/main_road.sh. A support
# collection started as the console core starts it, listed by a manager until
# it is ready (an ordinary user refused), its archive read for the run's
# database password, the administrators' e-mail, a key that leaves the folder
# refused, and the issue deleted.

issues="$internal/v2/instant-support-issues"
run_config="${SUNDREL_SANDBOX:?}/state/sundrel/config.json"

# The administrators' e-mail goes to the SSO ids of the managers; the run's
# users have none, so olga gets one for these steps.
owner_sso=$(ctl model get "/directory/users/$owner/sso_uuid" 2>/dev/null | jq -r '. // empty' 2>/dev/null || true)
if [[ -z "$owner_sso" ]]; then
  out=$(ctl model put "/directory/users/$owner/sso_uuid" '"sso-road-olga"' 2>&1) || fail "ctl model put answered $?: $out"
fi

# support_mails: how many of the console core's sendEmail requests are the
# instant support e-mail.
support_mails() {
  ctl ncore requests --action sendEmail 2>/dev/null |
    jq -e '[.[] | select(.payload.message.messageType == "drive-app-instant-support-ready")] | length'
}
mails_before=$(support_mails) || fail "the console core's requests cannot be read"

step "t. a support collection started (POST /api/support-dump)"
call POST "$internal/support-dump" ""
expect 202
support_key=$(json '.data.key // empty')
[[ "$support_key" =~ ^[0-9]{8}T[0-9]{9}Z-[0-9a-f]{8}$ ]] || fail "no issue key: $last"

step "t. the issue listed until ready, for managers only (GET /api/v2/instant-support-issues)"
call GET "$issues" "$editor"
expect 403
support_ready() {
  call GET "$issues" "$owner"
  [[ "$code" == 200 ]] && body_has --arg k "$support_key" '.[] | select(.key == $k and .state != "collecting")'
}
until_ok 60 "the support collection's end" support_ready
body_has --arg k "$support_key" '.[] | select(.key == $k and .state == "ready" and .size > 0 and
  (.createdAt | test("Z$")))' || fail "the collection did not become ready: $last"

step "t. the archive holds the logs and the status, not the database password"
support_dir=$(jq -r '.instantSupport.dir // ((.paths.serviceRoot // "/volume1/.srv/.sundrel") + "/support")' "$run_config")
support_zip="$support_dir/$support_key.zip"
[[ -f "$support_zip" ]] || fail "no archive at $support_zip"
[[ "$(stat -c %a "$support_dir")" == 700 ]] || fail "the support folder is not the program's own: $(stat -c %a "$support_dir")"
zip_names=$(unzip -Z1 "$support_zip") || fail "the archive cannot be read"
for want in config.json versions.json status.json; do
  grep -qx "$want" <<<"$zip_names" || fail "the archive has no $want: $zip_names"
done
grep -q '^logs/.*\.log$' <<<"$zip_names" || fail "the archive has no logs: $zip_names"
db_password=$(jq -r '.database.password // empty' "$run_config")
if [[ -n "$db_password" ]] && unzip -p "$support_zip" | grep -qF -- "$db_password"; then
  fail "the database password is in the support archive"
fi
unzip -p "$support_zip" config.json | jq -e '.database.password == "REDACTED"' >/dev/null ||
  fail "the configuration's password was not redacted"

step "t. the administrators are mailed (the console core's sendEmail)"
support_mailed() {
  local n
  n=$(support_mails) || return 1
  ((n > mails_before))
}
until_ok 30 "the instant support e-mail" support_mailed
if [[ -z "$owner_sso" ]]; then ctl model delete "/directory/users/$owner/sso_uuid" >/dev/null; fi

step "t. a key that leaves the folder is refused (DELETE /api/v2/instant-support-issues/:key)"
call DELETE "$issues/..$support_key" "$owner"
expect 400
call DELETE "$issues/%2E%2E" "$owner"
expect 301 400 404
call DELETE "$issues/$support_key" "$editor"
expect 403
[[ -f "$support_zip" ]] || fail "a refused deletion removed the archive"

step "t. the issue deleted (DELETE /api/v2/instant-support-issues/:key)"
call DELETE "$issues/$support_key" "$owner"
expect 204
[[ ! -e "$support_zip" ]] || fail "the archive is still there"
call GET "$issues" "$owner"
expect 200
body_has --arg k "$support_key" 'all(.[]; .key != $k)' || fail "the deleted issue is still listed: $last"
call DELETE "$issues/$support_key" "$owner"
expect 404
