# Road steps: remote backup tasks into the three OAuth2 cloud destinations.
# Sourced by scripts/main_road.sh (its users, drives and helpers). Inside the
# dev run's sandbox the providers' fixed host names reach platformd's HTTPS
# front (`ctl providers`), whose certificate the sandbox's own authority
# issued; the sign-ins go through the OAuth2 stand-in (`ctl oauthprov`) and
# the Graph stand-in (`ctl msgraph`), and the console core stand-in hands out
# the applications' credentials.
#
# For each of Dropbox, Google Drive and OneDrive: a sign-in stores the
# account (rclone's probe of the new destination reaches the stand-in), a
# task backs team's folder cloud up, the files arrive with the same content,
# a second run sends only the new file, and a file deleted at the source is
# still at the destination after the next run (the tasks keep destination
# data). Access tokens live 11 s, so rclone refreshes them in the middle of
# a run; each provider answers the first upload once with its rate-limit
# answer, which rclone waits out and retries.

cloud_dir="$work/cloud"
mkdir -p "$cloud_dir"
cloud_root=$(ctl endpoints | jq -r '.services.providers.dropboxRoot // empty')
[[ -n "$cloud_root" ]] || fail "platformd publishes no providers' front: $(ctl endpoints | head -c 400)"
cloud_gdrive_root=$(ctl endpoints | jq -r '.services.providers.gdriveRoot')

step "t. the applications' credentials at the console core and the providers (ctl ncore put, ctl oauthprov post /apps)"
for svc in dropbox googleDrive oneDrive; do
  cred=$(jq -nc --arg id "road-$svc" --arg secret "road-$svc-secret" \
    '{status: 200, body: ({clientId: $id, clientSecret: $secret} | tojson)}')
  out=$(ctl ncore put "/client-credential/$svc" "$cred" 2>&1) || fail "ctl ncore put $svc answered $?: $out"
  case $svc in
    dropbox) prov=dropbox ;;
    googleDrive) prov=google ;;
    *) continue ;;
  esac
  app=$(jq -c --arg p "$prov" '(.body | fromjson) as $b | {provider: $p, clientId: $b.clientId, clientSecret: $b.clientSecret}' <<<"$cred")
  out=$(ctl oauthprov post /apps "$app" 2>&1) || fail "ctl oauthprov post /apps answered $?: $out"
done
out=$(ctl oauthprov put /tokenlifetime '{"seconds":11}' 2>&1) || fail "ctl oauthprov put /tokenlifetime answered $?: $out"

step "t. a folder cloud in team with two files (tus uploads as ed)"
call DELETE "$(item "$team" cloud)" "$owner"  # a folder of an earlier road on this run
call POST "$(item "$team" cloud "?newFolder=true")" "$owner"
expect 200 201
for f in a.txt b.bin; do
  if [[ $f == *.bin ]]; then make_file "$cloud_dir/$f" $((3 * MiB)); else printf 'cloud road %s\n' "$RANDOM" >"$cloud_dir/$f"; fi
  put "$cloud_dir/$f" "$editor" '{"dir": "/cloud", "shared-drive": "team"}'
done

# cloud_account TYPE: the id of the owner's newest account of that type, once listed.
cloud_account() {
  call GET "$internal/v1/remote-backup/accounts" "$owner"
  [[ "$code" == 200 ]] || return 1
  json --arg t "$1" '[.data[] | select(.remoteType == $t)] | sort_by(.createdAt) | last | .id // empty'
}
# cloud_temp_remote ACCOUNT: the temporary destination the sign-in made for it.
cloud_temp_remote() {
  rclone config dump --config "$(ctl endpoints | jq -r '.services.rclone.config')" 2>/dev/null |
    jq -r --arg a "$1" 'to_entries[] | select(.key | startswith("tmp-")) | select(.value.account_id == $a) | .key' |
    head -n1
}

step "t. the Dropbox sign-in page (GET /api/v1/systems/remote-backup/code-auth-url?remoteType=dropbox)"
call GET "$internal/v1/systems/remote-backup/code-auth-url?remoteType=dropbox" "$owner"
expect 200
auth_url=$(json '.data.authURL // empty')
[[ "$auth_url" == *code_challenge=* ]] || fail "no PKCE sign-in address: $last"

step "t. the user approves at the provider; the code completes the sign-in (POST .../dropbox-code-auth-completion)"
out=$(ctl oauthprov post /dropbox/account '{"email":"road@dropbox.example"}' 2>&1) || fail "ctl oauthprov: $out"
dbx_code=$(curl -sS --max-time 20 "$auth_url" | jq -r '.code // empty')
[[ -n "$dbx_code" ]] || fail "the provider gave no code for $auth_url"
call POST "$internal/v1/systems/remote-backup/dropbox-code-auth-completion" "$owner" \
  -H 'Content-Type: application/json' --data "$(jq -nc --arg c "$dbx_code" '{accessCode: $c}')"
expect 200
dbx_remote=$(json '.data.remoteId // empty')
[[ "$dbx_remote" == tmp-* ]] || fail "no temporary destination: $last"
body_has '.data.oauth2Account == "road@dropbox.example"' || fail "not the provider's account: $last"

# cloud_device_signin TYPE SERVICE APPROVAL: starts the device sign-in of TYPE,
# approves its user code with `ctl SERVICE post /devicecodes/CODE/approve
# APPROVAL` and waits for the account and its temporary destination; sets
# `cloud_account_id` and `cloud_remote`.
cloud_device_signin() {
  local type=$1 service=$2 approval=$3 user_code
  call POST "$internal/v1/systems/remote-backup/device-auth-connect" "$owner" \
    -H 'Content-Type: application/json' --data "$(jq -nc --arg t "$type" '{Type: $t}')"
  expect 200
  user_code=$(json '.data.userCode // empty')
  [[ -n "$user_code" ]] || fail "no user code: $last"
  out=$(ctl "$service" post "/devicecodes/$user_code/approve" "$approval" 2>&1) ||
    fail "ctl $service approve answered $?: $out"
  cloud_signed_in() {
    cloud_account_id=$(cloud_account "$type") && [[ -n "$cloud_account_id" ]] &&
      cloud_remote=$(cloud_temp_remote "$cloud_account_id") && [[ -n "$cloud_remote" ]]
  }
  until_ok 90 "the $type account" cloud_signed_in
  [[ "$cloud_remote" == tmp-* ]] || fail "no temporary destination for account $cloud_account_id"
}

step "t. the Google Drive device sign-in, approved at the provider (POST .../device-auth-connect)"
cloud_device_signin googleDrive oauthprov '{"email":"road@gdrive.example"}'
g_remote=$cloud_remote

step "t. the OneDrive device sign-in, approved at the identity stand-in (POST .../device-auth-connect)"
out=$(ctl msgraph put /tenants/road-cloud '{"displayName":"Road Cloud"}' 2>&1) || fail "ctl msgraph: $out"
out=$(ctl msgraph put /tenants/road-cloud/users/road-olga \
  '{"id":"road-olga","displayName":"Olga Cloud","userPrincipalName":"olga@cloud.example","userType":"Member"}' 2>&1) ||
  fail "ctl msgraph put the user: $out"
out=$(ctl msgraph put /tenants/road-cloud/drives/drive-road-olga '{"user":"road-olga"}' 2>&1) ||
  fail "ctl msgraph put the drive: $out"
out=$(ctl msgraph put /settings '{"tokenLifetimeSeconds":11}' 2>&1) || fail "ctl msgraph put /settings answered $?: $out"
cloud_device_signin oneDrive msgraph '{"tenant":"road-cloud","name":"Olga Cloud"}'
od_account=$cloud_account_id od_remote=$cloud_remote
call GET "$internal/v1/remote-backup/accounts" "$owner"
body_has --arg a "$od_account" '[.data[] | select(.id == $a and .account == "olga@cloud.example" and .status == "active")] | length == 1' ||
  fail "the OneDrive account is not listed as olga's: $last"

# cloud_task TYPE REMOTE: creates the task team/cloud -> road-cloud (a folder at the
# root of the account, as browsing names it); sets `cloud_task`.
cloud_task() {
  local body
  body=$(jq -nc --arg t "$1" --arg r "$2" --arg n "$RANDOM" \
    '{name: ("road " + $t + " " + $n), remote: {id: $r}, sourceDirs: ["/shared/team/cloud"], destinationDir: "road-cloud",
      keepDestinationData: true,
      schedule: {interval: 60, weekdays: "*", firstRunTime: "01:00", lastRunTime: "02:00", enable: false}}')
  call POST "$internal/v1/remote-backup/tasks" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 200
  cloud_task=$(json '.data.id // empty')
  [[ "$cloud_task" =~ $uuid_re ]] || fail "no task id in the answer: $last"
  cloud_task_name=$(jq -r .name <<<"$body")
}
# cloud_run TASK: runs it by hand and waits for its run to succeed.
cloud_run() {
  local task=$1 before
  call GET "$internal/v1/remote-backup/tasks/$task" "$owner"
  before=$(json '.data.lastTaskRun.id // ""')
  call POST "$internal/v1/remote-backup/run-task/$task" "$owner"
  expect 200
  cloud_run_done() {
    call GET "$internal/v1/remote-backup/tasks/$task" "$owner"
    [[ "$code" == 200 ]] || return 1
    [[ "$(json '.data.lastTaskRun.id // ""')" != "$before" ]] || return 1
    body_has '.data.lastTaskRun.status == "failed" or .data.lastTaskRun.status == "partiallySuccessful"' &&
      fail "the run did not succeed: $last"
    body_has '.data.lastTaskRun.status == "succeeded"'
  }
  until_ok 180 "a succeeded run" cloud_run_done
}
# cloud_front_count HOST PATH-REGEX: requests of the front's log so far.
cloud_front_count() {
  ctl providers get /requests | jq --arg h "$1" --arg p "$2" '[.[] | select(.host == $h and (.path | test($p)))] | length'
}
# cloud_front_since MARK: the front's log after its first MARK entries.
cloud_front_since() { ctl providers get /requests | jq --argjson m "$1" '.[$m:]'; }
# cloud_delay HOST PATH-PART: holds the next four answers there back 800 ms
# each, so that a run outlasts its access token (11 s, which rclone takes as
# expired 10 s before its end).
cloud_delay() {
  out=$(ctl providers post /delays "$(jq -nc --arg h "$1" --arg p "$2" '{host: $h, path: $p, delayMs: 800, times: 4}')" 2>&1) ||
    fail "ctl providers post /delays answered $?: $out"
}
# cloud_refreshed_mid_run LOG DATA-HOST TOKEN-HOST: between the run's first and
# last request to DATA-HOST, rclone asked TOKEN-HOST for a new token and the
# later requests carried it.
cloud_refreshed_mid_run() {
  jq -e --arg d "$2" --arg t "$3" '[.[] | select(.host == $d)] as $c
       | ($c | first | .time) as $t0 | ($c | last | .time) as $t1
       | ([.[] | select(.host == $t and (.path | endswith("/token")) and .status == 200 and .time > $t0 and .time < $t1)] | length > 0)
         and ([$c[] | .token] | unique | length > 1)' <<<"$1" >/dev/null ||
    fail "no token refresh in the middle of the run at $2: $(jq -c --arg d "$2" --arg t "$3" '[.[] | select(.host == $d or .host == $t) | {time, host, path, status, token}] | .[-14:]' <<<"$1")"
}
# cloud_same STORED LOCAL: the stored file holds the local file's bytes.
cloud_same() { [[ -f "$1" ]] && cmp -s "$1" "$2"; }
# cloud_find ROOT TASK-NAME NAME: the stored file of that name in the task's folder below ROOT.
cloud_find() { find "$1" -type f -name "$3" -path "*/road-cloud/*$2/*" 2>/dev/null | head -n1; }

step "t. a task from a destination that was never made is refused (POST /api/v1/remote-backup/tasks)"
call POST "$internal/v1/remote-backup/tasks" "$owner" -H 'Content-Type: application/json' \
  --data '{"name":"road nowhere","remote":{"id":"tmp-nowhere"},"sourceDirs":["/shared/team/cloud"],"destinationDir":"road-cloud","schedule":{"interval":60,"weekdays":"*","firstRunTime":"01:00","lastRunTime":"02:00","enable":false}}'
expect 400
body_has '.err.metadata.error | test("invalid remote: remote config tmp-nowhere not found")' || fail "not the invalid remote answer: $last"

# --- Dropbox ---
step "t. the Dropbox task, its first upload answered 429 once (POST /api/v1/remote-backup/tasks, ctl providers post /dropbox/faults)"
cloud_task dropbox "$dbx_remote"
dbx_task=$cloud_task dbx_name=$cloud_task_name
out=$(ctl providers post /dropbox/faults '[{"path":"/2/files/upload_session/start","status":429,"times":1,"retryAfter":"3"}]' 2>&1) ||
  fail "ctl providers post /dropbox/faults answered $?: $out"
cloud_delay content.dropboxapi.com /2/files/upload_session/

step "t. the first Dropbox run succeeds; the files arrive with their content (POST .../run-task/:id)"
tokens_before=$(cloud_front_count api.dropboxapi.com 'oauth2/token$')
mark=$(ctl providers get /requests | jq length)
cloud_run "$dbx_task"
for f in a.txt b.bin; do
  stored=$(cloud_find "$cloud_root" "$dbx_name" "$f")
  cloud_same "$stored" "$cloud_dir/$f" || fail "$f not stored at the Dropbox stand-in with its content (found: ${stored:-none})"
done

step "t. the 429 was retried and the access token refreshed in the middle of the run (ctl providers get /requests)"
log=$(cloud_front_since "$mark")
jq -e '[.[] | select(.host == "content.dropboxapi.com" and .status == 429)] | length == 1' <<<"$log" >/dev/null ||
  fail "no 429 answered at the content host: $(jq -c '[.[] | select(.host == "content.dropboxapi.com")] | .[:6]' <<<"$log")"
cloud_refreshed_mid_run "$log" content.dropboxapi.com api.dropboxapi.com
(( $(cloud_front_count api.dropboxapi.com 'oauth2/token$') > tokens_before )) || fail "rclone never refreshed its token"

step "t. a new file goes up alone in the second Dropbox run"
printf 'new in cloud %s\n' "$RANDOM" >"$cloud_dir/c.txt"
put "$cloud_dir/c.txt" "$editor" '{"dir": "/cloud", "shared-drive": "team"}'
uploads_before=$(cloud_front_count content.dropboxapi.com '^/2/files/upload(_session/start)?$')
cloud_run "$dbx_task"
uploads=$(( $(cloud_front_count content.dropboxapi.com '^/2/files/upload(_session/start)?$') - uploads_before ))
(( uploads == 1 )) || fail "the second run made $uploads uploads, not 1"
cloud_same "$(cloud_find "$cloud_root" "$dbx_name" c.txt)" "$cloud_dir/c.txt" || fail "c.txt not stored with its content"

# --- Google Drive ---
step "t. the Google Drive task: its first upload answered userRateLimitExceeded once and retried, the token refreshed mid-run"
cloud_task googleDrive "$g_remote"
g_task=$cloud_task g_name=$cloud_task_name
out=$(ctl providers post /gdrive/faults \
  '[{"path":"/upload/drive/v3/files","method":"POST","status":403,"reason":"userRateLimitExceeded","times":1}]' 2>&1) ||
  fail "ctl providers post /gdrive/faults answered $?: $out"
cloud_delay www.googleapis.com /upload/
mark=$(ctl providers get /requests | jq length)
cloud_run "$g_task"
for f in a.txt b.bin c.txt; do
  stored=$(cloud_find "$cloud_gdrive_root" "$g_name" "$f")
  cloud_same "$stored" "$cloud_dir/$f" || fail "$f not stored at the Google Drive stand-in with its content (found: ${stored:-none})"
done
log=$(cloud_front_since "$mark")
jq -e '[.[] | select(.host == "www.googleapis.com" and .status == 403)] | length == 1' <<<"$log" >/dev/null ||
  fail "the rate-limit answer was not given once"
cloud_refreshed_mid_run "$log" www.googleapis.com oauth2.googleapis.com

step "t. the second Google Drive run sends nothing unchanged"
uploads_before=$(cloud_front_count www.googleapis.com '^/upload/')
cloud_run "$g_task"
uploads=$(( $(cloud_front_count www.googleapis.com '^/upload/') - uploads_before ))
(( uploads == 0 )) || fail "the second run made $uploads uploads of unchanged files"

# --- OneDrive ---
step "t. the OneDrive task: a 429 answered once and retried, the token refreshed mid-run (ctl msgraph post /faults)"
cloud_task oneDrive "$od_remote"
od_task=$cloud_task od_name=$cloud_task_name
out=$(ctl msgraph post /faults '{"method":"*","path":"/v1.0/drives/drive-road-olga/items/*:/createUploadSession","count":1,"kind":"status","status":429,"retry_after":"2"}' 2>&1) ||
  fail "ctl msgraph post /faults answered $?: $out"
cloud_delay graph.microsoft.com :/createUploadSession
mark=$(ctl providers get /requests | jq length)
cloud_run "$od_task"
log=$(cloud_front_since "$mark")
jq -e '[.[] | select(.host == "graph.microsoft.com" and .status == 429)] | length == 1' <<<"$log" >/dev/null ||
  fail "the 429 was not answered once: $(jq -c '[.[] | select(.host == "graph.microsoft.com")] | .[:6]' <<<"$log")"
cloud_refreshed_mid_run "$log" graph.microsoft.com login.microsoftonline.com

step "t. the files are in the user's OneDrive with their content (ctl msgraph get .../drives/:id/files)"
# od_has NAME: the task's folder in the drive holds NAME with the local file's SHA-256.
od_has() {
  ctl msgraph get /tenants/road-cloud/drives/drive-road-olga/files |
    jq -e --arg dir "road-cloud/.*$od_name/" --arg n "$1" --arg sha "$(sha "$cloud_dir/$1")" \
      '[.items[] | select((.folder | not) and (.path | test($dir)) and (.path | endswith("/" + $n)) and .sha256 == $sha)] | length == 1' \
      >/dev/null
}
for f in a.txt b.bin c.txt; do
  od_has "$f" || fail "$f is not in the OneDrive with its content: $(ctl msgraph get /tenants/road-cloud/drives/drive-road-olga/files | jq -c '[.items[] | {path, size}] | .[:8]')"
done

# --- a deleted source file stays at every destination ---
step "t. a file deleted in team stays at the destinations after the next runs (DELETE .../files/cloud/a.txt)"
call DELETE "$(item "$team" cloud/a.txt)" "$editor"
expect 200 202 204
for t in "$dbx_task" "$g_task" "$od_task"; do cloud_run "$t"; done
cloud_same "$(cloud_find "$cloud_root" "$dbx_name" a.txt)" "$cloud_dir/a.txt" || fail "a.txt is gone from the Dropbox stand-in"
cloud_same "$(cloud_find "$cloud_gdrive_root" "$g_name" a.txt)" "$cloud_dir/a.txt" || fail "a.txt is gone from the Google Drive stand-in"
od_has a.txt || fail "a.txt is gone from the OneDrive"

step "t. the cloud tasks deleted; the access tokens back to their usual life"
for t in "$dbx_task" "$g_task" "$od_task"; do
  call DELETE "$internal/v1/remote-backup/tasks/$t" "$owner"
  expect 200 204
done
out=$(ctl oauthprov put /tokenlifetime '{"seconds":3600}' 2>&1) || fail "ctl oauthprov put /tokenlifetime answered $?: $out"
out=$(ctl msgraph put /settings '{"tokenLifetimeSeconds":3600}' 2>&1) || fail "ctl msgraph put /settings answered $?: $out"
