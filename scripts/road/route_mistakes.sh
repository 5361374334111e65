# shellcheck shell=bash disable=SC2154 # sourced by scripts/route_walk.sh, inside the run's sandbox
# The mistakes walk, after the route walk has answered every route once: to
# every route that takes input it sends the mistakes a client makes, each
# request holding one of them, as the owner olga:
# - every path variable, one at a time: an id that names nothing (read
#   routes get the road's ids in the route walk), a malformed id, a name of
#   300 bytes, "..", an encoded NUL and line feed (once and twice encoded);
# - the query: the counts and bounds the handlers read, negative, huge and
#   not a number;
# - POST, PUT and PATCH bodies: broken JSON, JSON of another type than an
#   object ([], "x", 12, null), an object whose likely fields (the fields
#   the roads send to the route, from the table below, and the common ones)
#   have another type, numbers out of range, names over 255 bytes;
# - the console's own backup export and import (which refuse olga, 403),
#   as the console: the same for their field "dir", never a folder.
# It prints
#   mistakes sent: N, 5xx: K
# with each 5xx named on its own line, and fails on any 5xx and on a
# request that got no answer. The one 5xx a caller can be given on purpose
# is the console restore's "restore failed" (everything rolled back,
# README's framework routes), which is printed and not counted.
#
# What it sends leaves the run as it is: routes that change something get
# ids that name nothing for every other variable, as the route walk gives
# them; a rest-of-path variable of such a route gets a ".." only between
# names ("route-walk-none/../route-walk-none"), never at the ends; routes
# without a variable get no wrongly typed switch (enable, enabled, ...), so
# that a handler reading a wrong type as false switches nothing off; the
# switch of share links (DELETE /api/v1/file-sharing/disable) gets nothing.

# The console core hands the program the cloud providers' application
# credentials as README's remote backup step and the road give them; a run
# whose road did not (the ZFS road) would otherwise answer a well-formed
# Dropbox code with the missing credentials' 500 instead of the caller's
# mistake the walk sends (no sign-in in progress).
step "the providers' application credentials at the console core (ctl ncore put /client-credential/SERVICE)"
for svc in dropbox googleDrive oneDrive; do
  cred=$(jq -nc --arg id "road-$svc" '{status: 200, body: ({clientId: $id, clientSecret: ($id + "-secret")} | tojson)}')
  out=$(ctl ncore put "/client-credential/$svc" "$cred" 2>&1) || fail "ctl ncore put $svc answered $?: $out"
done

step "mistakes to every route that takes input, as olga"

mistakes_sent=0
mistakes_5xx=()
mistakes_faults=()
long_name=$(printf 'n%.0s' {1..300})

# The body fields the roads send to each route (method and path as the route
# list names them, patterns left out).
mistake_fields=(
  "PATCH /api/v1/groups/{groupId} name"
  "PATCH /api/v1/resources/{urlPath} destination"
  "PATCH /api/v1/services/smb/advanced-settings personalDriveRecycleBin"
  "PATCH /api/v1/shared/{sharedDriveName} quota"
  "PATCH /api/v1/snapshot-settings/personal/{userId} maxSnapshots"
  "PATCH /api/v1/snapshot-settings/shared/{sharedDriveName} enable maxSnapshots"
  "PATCH /api/v1/snapshot-settings/mydrive enable maxSnapshots"
  "PATCH /api/v1/snapshots/mydrive/{snapshotId} name"
  "PATCH /api/v1/users/me firstName lastName fullName"
  "PATCH /api/v1/users/{userId} firstName lastName fullName"
  "PATCH /api/v2/drives/:driveId quota name"
  "PATCH /api/v2/m365-backup/tasks/:taskId enable encryptionEnabled firstRunTime interval lastRunTime ncsBackupEnabled schedule weekdays"
  "PATCH /api/v2/m365-backup/tasks/:taskId/user-backups enableUsers"
  "PATCH /api/v2/iscsi/host-groups/:hostGroupId enabled hostInitiators interfaces lunIds name targetIqn"
  "PATCH /api/v2/iscsi/luns/:lunId compressionLevel dataSync hostGroupIds name quota"
  "POST /api/backup/export dir"
  "POST /api/backup/import dir"
  "POST /api/v1/access LoginType"
  "POST /api/v1/archives algo resourcePath"
  "POST /api/v1/encryption/storage/pools/{poolId}/auth Password"
  "POST /api/v1/encryption/storage/pools/{poolId}/password password"
  "POST /api/v1/file-sharing/links password path type"
  "POST /api/v1/file-sharing/public/auth authType password"
  "POST /api/v1/groups name userIds"
  "POST /api/v1/remote-backup/tasks destinationDir enable firstRunTime id interval keepDestinationData lastRunTime name remote schedule sourceDirs type weekdays"
  "POST /api/v1/services/nfs/test-hostnames hostnames"
  "POST /api/v1/shared id members name quota role storagePoolId"
  "POST /api/v1/snapshot-resource-restorations urlPath"
  "POST /api/v1/snapshots/mydrive description"
  "POST /api/v1/snapshots/shared/{sharedDriveName} description"
  "POST /api/v1/systems/remote-backup/connect type"
  "POST /api/v1/systems/remote-backup/destinations/{remoteId}/buckets name"
  "POST /api/v1/systems/remote-backup/device-auth-connect Type"
  "POST /api/v1/systems/remote-backup/dropbox-code-auth-completion accessCode"
  "POST /api/v1/users firstName lastName password username"
  "POST /api/v2/drives/:driveId/group-permissions groupPermissions groups id revokeGroupIds role"
  "POST /api/v2/drives/:driveId/members id members role"
  "POST /api/v2/file-batch-operation driveId from items path paths to"
  "POST /api/v2/iscsi/host-groups enabled hostInitiators interfaceName interfaces iqn lunIds name os targetIqn"
  "POST /api/v2/iscsi/luns compressionLevel dataSync hostGroupIds name provisionType quota recordSize storagePoolId"
  "POST /api/v2/m365-backup/applications/device-code clientId"
  "POST /api/v2/m365-backup/tasks enable keepCount keepDays name retentionPolicy schedule service storagePoolId tenantId"
  "POST /api/v2/m365-backup/tasks/:taskId/protection/locks time"
  "POST /api/v2/m365-backup/tasks/:taskId/protection/ncs-versions version"
  "POST /api/v2/m365-backup/tasks/:taskId/run-backup userIds"
  "POST /api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/archives algo archiveName archiveRoot"
  "POST /api/v2/m365-backup/tasks/encryption encryptionEnabled taskId tasks"
  "POST /api/v2/m365-backup/tasks/import cloudTaskId storagePoolId"
  "POST /api/v2/photo-backup/:deviceId/folder path"
  "POST /api/v2/storage/pools preferLevel raidGroups slotIds"
  "PUT /api/v1/services/nfs/advanced-settings async client connections id permission sharedDrives"
  "PUT /api/v1/services/{serviceName}/settings enable"
  "PUT /api/v1/settings/preference showHiddenFiles"
  "PUT /api/v1/settings/summary invoked"
  "PUT /api/v1/snapshot-settings/personal/{userId} enable firstRunTime interval lastRunTime maxSnapshots schedule weekdays"
  "PUT /api/v1/snapshot-settings/shared/{sharedDriveName} enable firstRunTime interval lastRunTime maxSnapshots schedule weekdays"
  "PUT /api/v1/snapshots/mydrive/{snapshotId}/lock locked"
  "PUT /api/v1/users/{userId}/status status"
  "PUT /api/v2/photo-backup/:deviceId/preferences albums autoBackup"
  "PUT /api/v2/storage/pools/:poolId/data-scrubbing enable schedule"
  "PUT /api/v2/systems/fan-control profile"
  "PUT /api/v2/users/me/states/:key columns dense value"
)
# The fields every body route gets in one object per kind of mistake.
common_fields=(name description quota enable enabled path id ids items groups users userIds members role password
  type limit size fullName storagePoolId dir urlPath schedule interval maxSnapshots)
# A field that switches something; a name-like field; a count or bound.
switch_re='^(enable|enabled|disable|disabled|active|autoBackup|locked|on)$|Enabled$'
name_re='([Nn]ame|[Pp]ath|[Dd]ir|[Dd]escription|[Pp]assword|[Rr]oot|destination|accessCode)$'
number_re='^(quota|limit|size|count|offset|interval|maxSnapshots|keepCount|keepDays|recordSize|compressionLevel|preferLevel|version|time|firstRunTime|lastRunTime|connections)$'

# Each variable of a route in turn gets a mistake: `value` gives it for the
# variable named in mistake_var, and the route walk's value for the others.
eval "walk_$(declare -f value)"
mistake_var="" mistake_value=""
value() {
  if [[ -n "$mistake_var" && "$1" == "$mistake_var" ]]; then printf '%s' "$mistake_value"; return; fi
  walk_value "$@"
}

# mistake KIND METHOD TEMPLATE PATH WHAT [curl args...]: one mistake, counted.
mistake() {
  local kind=$1 method=$2 tpl=$3 path=$4 what=$5
  shift 5
  local base=http://127.0.0.1:8800
  [[ "$tpl" == /public/* ]] && base=http://127.0.0.1:8443
  call "$method" "$base$path" "${mistake_as-$owner}" --path-as-is "$@"
  mistakes_sent=$((mistakes_sent + 1))
  local name="$method $path ($what)"
  if [[ ! "$code" =~ ^[0-9]{3}$ ]]; then
    mistakes_faults+=("$name: $code")
    return 0
  fi
  ((code >= 500)) || return 0
  local list_path=$tpl
  [[ "$kind" == v1 ]] && list_path=$(sed -E 's/\{([A-Za-z]+):(([^{}]|\{[0-9,]+\})*)\}/{\1}/g' <<<"$tpl")
  # A 501 the route walk lets pass: a family not built by design.
  [[ "$code" == 501 ]] && grep -qxF "$kind $method $list_path" <<<"$by_design" && return 0
  local line
  line="${name:0:400} -> $code $(message)"
  if [[ "$kind $method $tpl" == "fw POST /api/backup/import" && "$code" == 500 ]] && body_has 'tostring | test("restore failed")'; then
    printf 'route_mistakes: the console restore rolled back (documented): %s\n' "$line"
    return 0
  fi
  mistakes_5xx+=("$line")
}

# body_mistakes KIND METHOD TEMPLATE PATH LIST_PATH: the body mistakes.
body_mistakes() {
  local kind=$1 method=$2 tpl=$3 path=$4 list_path=$5
  local json=(-H 'Content-Type: application/json')
  local b
  for b in '{' '[]' '"x"' '12' 'null' '{"a":'; do
    mistake "$kind" "$method" "$tpl" "$path" "body $b" "${json[@]}" --data "$b"
  done
  local fields=() entry
  for entry in "${mistake_fields[@]}"; do
    [[ "$entry" == "$method $list_path "* ]] || continue
    read -r -a fields <<<"${entry#"$method $list_path "}"
  done
  local variables=1
  [[ "$tpl" == *'{'* || "$tpl" == *':'* || "$tpl" == *'*'* ]] || variables=0
  local f v
  for f in "${fields[@]}"; do
    ((variables == 0)) && [[ "$f" =~ $switch_re ]] && continue
    local values=('true' '{"wrong":1}')
    [[ "$f" =~ $name_re ]] || values+=('"yes"')
    [[ "$f" =~ $name_re ]] && values+=("\"$long_name\"")
    [[ "$f" =~ $number_re ]] && values+=('-1' '123456789012345678901234567890' '1e400')
    for v in "${values[@]}"; do
      mistake "$kind" "$method" "$tpl" "$path" "field $f: ${v:0:40}" "${json[@]}" --data "{\"$f\":$v}"
    done
  done
  # The common fields, all of one kind of mistake at once.
  local wrong=() names=() numbers=()
  for f in "${common_fields[@]}"; do
    ((variables == 0)) && [[ "$f" =~ $switch_re ]] && continue
    wrong+=("\"$f\":{\"wrong\":[1]}")
    [[ "$f" =~ $name_re ]] && names+=("\"$f\":\"$long_name\"")
    [[ "$f" =~ $number_re ]] && numbers+=("\"$f\":-1")
  done
  local joined
  joined=$(IFS=,; printf '%s' "${wrong[*]}")
  mistake "$kind" "$method" "$tpl" "$path" "common fields of another type" "${json[@]}" --data "{$joined}"
  joined=$(IFS=,; printf '%s' "${names[*]}")
  mistake "$kind" "$method" "$tpl" "$path" "common names over 255 bytes" "${json[@]}" --data "{$joined}"
  joined=$(IFS=,; printf '%s' "${numbers[*]}")
  mistake "$kind" "$method" "$tpl" "$path" "common numbers negative" "${json[@]}" --data "{$joined}"
  mistake "$kind" "$method" "$tpl" "$path" "common numbers huge" "${json[@]}" --data "{${joined//-1/123456789012345678901234567890}}"
}

for entry in "${routes[@]}"; do
  read -r kind method tpl <<<"$entry"
  [[ "$method $tpl" == "DELETE /api/v1/file-sharing/disable" ]] && continue
  list_path=$tpl
  [[ "$kind" == v1 ]] && list_path=$(sed -E 's/\{([A-Za-z]+):(([^{}]|\{[0-9,]+\})*)\}/{\1}/g' <<<"$tpl")
  read=0
  [[ "$method" == GET || "$method" == HEAD ]] && read=1

  # The path variables, one at a time.
  vars=()
  if [[ "$kind" == v1 ]]; then
    rest=$tpl
    re='\{([A-Za-z]+)(:(([^{}]|\{[0-9,]+\})*))?\}'
    while [[ "$rest" =~ $re ]]; do
      vars+=("${BASH_REMATCH[1]}|${BASH_REMATCH[3]}")
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
  else
    IFS=/ read -r -a segs <<<"$tpl"
    for seg in "${segs[@]}"; do
      case $seg in
        :*) vars+=("${seg#:}|") ;;
        \**) vars+=("${seg#\*}|*") ;;
      esac
    done
  fi
  for var in "${vars[@]}"; do
    mistake_var=${var%%|*}
    pattern=${var#*|}
    tail_var=0
    [[ "$pattern" == "*" || "$pattern" == ".*" ]] && tail_var=1
    bad=(none not-a-uuid "$long_name" '%00' '%0A' '%2500' '%250A' 'a%00b' '..')
    ((read == 0 && tail_var)) && bad=(none not-a-uuid "$long_name" '%00' '%0A' '%2500' '%250A' 'route-walk-none/../route-walk-none')
    ((read && tail_var)) && bad+=('../..' 'docs/../../..')
    for mistake_value in "${bad[@]}"; do
      if [[ "$mistake_value" == none ]]; then
        ((read)) || continue # the route walk sent ids that name nothing
        mistake_value=$(walk_value "$mistake_var" "$pattern" 0)
      fi
      path=$(target "$kind" "$method" "$tpl")
      mistake "$kind" "$method" "$tpl" "$path" "variable $mistake_var: ${mistake_value:0:40}"
    done
  done
  mistake_var=""
  path=$(target "$kind" "$method" "$tpl")

  # The query: counts and bounds out of range.
  q_names=(limit offset size count skip start end from to page interval intervalSeconds deltaWait days time duration)
  for q in -1 123456789012345678901234567890 abc; do
    query=""
    for n in "${q_names[@]}"; do query+="&$n=$q"; done
    sep='?'
    [[ "$path" == *\?* ]] && sep='&'
    mistake "$kind" "$method" "$tpl" "$path$sep${query#&}" "query $q"
  done

  if [[ "$method" == POST || "$method" == PUT || "$method" == PATCH ]]; then
    body_mistakes "$kind" "$method" "$tpl" "$path" "$list_path"
  fi
done

# The console's own calls refuse every console user (above, 403 to olga):
# the backup export and import get the mistakes of their field "dir" as the
# console sends them, without a user. None names a folder that could be
# written or read: an absolute path whose first part has 300 bytes is
# refused before anything is made.
mistake_as=""
for tpl in /api/backup/export /api/backup/import; do
  for b in '{' '[]' '"x"' '12' 'null' '{"a":' '{"dir":true}' '{"dir":12}' '{"dir":{"wrong":1}}' '{"dir":["/x"]}' \
    '{"dir":"route-walk-none"}' "{\"dir\":\"/$long_name\"}" '{"dir":"/route-walk-none\u0000x"}' \
    '{"dir":true,"withFullData":"yes"}'; do
    mistake fw POST "$tpl" "$tpl" "as the console, body ${b:0:40}" -H 'Content-Type: application/json' --data "$b"
  done
done
unset mistake_as

printf 'mistakes sent: %d, 5xx: %d\n' "$mistakes_sent" "${#mistakes_5xx[@]}"
for l in "${mistakes_5xx[@]}"; do printf 'route_mistakes: 5xx: %s\n' "$l"; done
for l in "${mistakes_faults[@]}"; do printf 'route_mistakes: no answer: %s\n' "$l"; done
if ((${#mistakes_5xx[@]} + ${#mistakes_faults[@]} > 0)); then
  fail "$((${#mistakes_5xx[@]} + ${#mistakes_faults[@]})) mistakes answered 5xx or not at all"
fi
printf 'route_mistakes: every mistake answered as the caller'\''s\n'
