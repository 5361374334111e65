#!/usr/bin/env bash
# The main road of a console's users against a dev run that is up
# (scripts/run.sh): two users, a RAID 1 pool, a shared drive with a folder, a
# resumed 20 MiB upload, listing, downloads, a zip, the trash, a batch copy,
# a password share link, the owner's personal drive, a photo's thumbnail, a
# clip's streaming playlist, a phone's photo backup, the same road through
# the v1 routes older clients use with the v1 storage information, drive
# lists and a copy, the drive's quota and members changed over both API
# versions, the iSCSI routes answering the refusal of a console without a
# kernel target, a RAID 5 pool scrubbed over the v2 route, a USB stick
# attached and pulled with the firmware's hook calls, the alarm service's
# manifest, events and actions, a group and a user's interface state, and
# a snapshot of the owner's personal drive taken, renamed, locked and deleted
# and the whole drive restored from another, a pool's encryption password
# with a manager's token and the key file, a local remote backup task
# created, run by hand and deleted, a drive of the console connected and
# browsed as a destination with the accounts and the calendar of runs, and a
# Microsoft 365 tenant onboarded by the device-code sign-in with a backup
# task created and changed, a user's OneDrive backed up twice and browsed,
# a backed-up file downloaded with a range and previewed, its thumbnail and
# stream refused, a version zipped, the task's backups locked, a file
# restored into the OneDrive three ways, the tenant's users listed with their
# change feed, the console-restore rebuild, the task encrypted and decrypted,
# the family cloud storage's state and, when the run has the cloud storage,
# a backup copied to it and offered there for import and restore, and the
# task deleted; then the system routes: NFS switched on with a rule reaching
# the exports, the host-name test, the SMB advanced settings, a clean-up by
# hand, device and system information, the setting summary and preference,
# online users and connections while an SMB session is open, pool, disk and
# network IO, the snapshot overviews, the system log with its keyword
# recommendations and definitions, the speed test and fan control with its
# event in the log, and backups into Dropbox, Google Drive and OneDrive
# after their sign-ins, with a token refreshed mid-run and a rate-limit
# answer retried, a photo dated by imgstamp sorted into its month and a
# stream made through nicewrap; then the framework routes the console core
# calls: the console status, manifest, devices, cloud and storage state, a
# console backup and a restore asked for as the console does (ctl console
# backup/restore/status), a partial restore, and a support collection
# started, listed by a manager until ready, its archive checked for the
# database password, the managers mailed, and deleted; and the client
# connections and the routes' latency counts reaching the console core
# stand-in with the analytics report (scripts/road/).
# Every step goes through the HTTP routes or the ctl verbs the run prints; the first failed
# step ends it (non-zero) with its name and what it got. The whole road is
# bounded (MAIN_ROAD_TIMEOUT, default 600 s). The run is left up.
#
#   bash scripts/main_road.sh nsenter -t PID -m -n env SUNDREL_SANDBOX=... PATH=...
#        (the join prefix the run prints, pasted as it is)
#   bash scripts/main_road.sh --log FILE     the prefix taken from the run's output
#   SUNDREL_RUN_JOIN='nsenter -t PID ...' bash scripts/main_road.sh
#   bash scripts/main_road.sh --zfs --log FILE   the road of a run started with
#        SUNDREL_FORCE_ZFS=1: the users, a raidz1 pool of bays 1 to 3, bay 4 as
#        its hot spare, a shared drive with a folder and its deduplication
#        estimate, a scrub that finds a damaged file and its error list, a
#        share link of the folder, a local backup task into a second shared
#        drive, a browse of a snapshot of the drive, and on a run with
#        SUNDREL_ISCSI=1 a host group and a LUN made, listed and deleted
#
# It makes the users "olga" and "ed", a pool of bays 1 and 2 (1 to 3 on ZFS)
# and the shared drive "team", or takes them where the run has them already
# (README's walk makes the same): it runs once on a run, fresh or walked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/scripts/main_road.sh"

# The joining of the run and the steps' helpers (step, fail, call, expect,
# json, body_has, until_ok, ctl, item, ...).
# shellcheck source=scripts/road_common.sh
source "$root/scripts/road_common.sh"

if [[ -z "${ROAD_INSIDE:-}" ]]; then
  zfs=0
  if [[ "${1:-}" == --zfs ]]; then
    zfs=1
    shift
  fi
  ROAD_PASS="MAIN_ROAD_ZFS=$zfs" road_join main_road "$self" "${MAIN_ROAD_TIMEOUT:-600}" "$@"
fi

# --- inside the sandbox -------------------------------------------------------

road_inside main_road
js="$root/scripts/js"
MiB=$((1 << 20))

crc() { gzip -c "$1" | tail -c8 | od -An -tx4 -N4 | tr -d ' \n'; }

# make_file FILE SIZE: SIZE random bytes.
make_file() {
  head -c "$2" /dev/urandom >"$1"
}

# tus OPTIONS_JSON: runs the tus client of scripts/js; its JSON lines go to
# $work/tus.out, its exit status to `tus_rc`.
tus() {
  tus_rc=0
  # Through a shell of its own, which reports a killed client in tus.err.
  timeout 180 bash -c 'node "$@"; exit $?' tus "$js/tus_upload.mjs" "$1" >"$work/tus.out" 2>"$work/tus.err" || tus_rc=$?
}
tus_event() { jq -cn --arg e "$1" 'first(inputs | select(.event? == $e)) // empty' "$work/tus.out" 2>/dev/null || true; }
tus_tail() { tail -c 600 "$work/tus.out" | tr '\n' ' '; tail -c 400 "$work/tus.err" | tr -c '[:print:]' ' '; }

# completed LOCATION AS: the upload's status reads "completed" (through
# "processing" at most).
upload_status() {
  call GET "$internal${1#/api}" "$2"
  [[ "$code" == 200 ]] && ! body_has '.status == "processing"'
}
completed() {
  until_ok 30 "the end of the upload" upload_status "$1" "$2"
  body_has '.status == "completed"' || fail "the upload did not complete: $last"
}

# put FILE AS META_JSON: a whole tus upload of FILE, as the user AS, with the
# metadata META_JSON (its file name and checksum added), to its completion.
put() {
  local meta opts url
  meta=$(jq -c --arg name "$(basename "$1")" --arg crc "$(crc "$1")" '{filename: $name, checksum: $crc} + .' <<<"$3")
  opts=$(jq -nc --arg file "$1" --arg user "$2" --argjson meta "$meta" --arg ep "$internal/v1/files" \
    '{endpoint: $ep, file: $file, chunkSize: 1048576, metadata: $meta, headers: {"X-UserId": $user}}')
  tus "$opts"
  ((tus_rc == 0)) && [[ -n "$(tus_event success)" ]] || fail "the upload failed (exit status $tus_rc): $(tus_tail)"
  url=$(tus_event success | jq -r '.url')
  completed "/api${url#*/api}" "$2"
}

# first_bytes FILE N: the first N bytes of FILE in hex.
first_bytes() { head -c "$2" "$1" | od -An -tx1 | tr -d ' \n'; }

# picture FILE WxH: a one-frame test picture made with ffmpeg, its format
# following the file's suffix.
picture() {
  ffmpeg -v error -y -f lavfi -i "testsrc=size=$2" -frames:v 1 "$1" 2>"$work/ffmpeg.err" \
    || fail "ffmpeg made no picture $1: $(head -c 400 "$work/ffmpeg.err")"
}

# xxh64 FILE: the file's XXH64 (seed 0) in hex, the hash photo backup keeps.
xxh64() {
  node -e '
const M = (1n << 64n) - 1n, P1 = 11400714785074694791n, P2 = 14029467366897019727n,
  P3 = 1609587929392839161n, P4 = 9650029242287828579n, P5 = 2870177450012600261n;
const rotl = (x, r) => ((x << r) | (x >> (64n - r))) & M;
const round = (a, v) => (rotl((a + v * P2) & M, 31n) * P1) & M;
const b = require("fs").readFileSync(process.argv[1]), n = b.length;
let i = 0, h;
const u64 = () => { const v = b.readBigUInt64LE(i); i += 8; return v; };
if (n >= 32) {
  let v = [(P1 + P2) & M, P2, 0n, (M + 1n - P1) & M];
  while (i + 32 <= n) v = v.map((x) => round(x, u64()));
  h = (rotl(v[0], 1n) + rotl(v[1], 7n) + rotl(v[2], 12n) + rotl(v[3], 18n)) & M;
  for (const x of v) h = (((h ^ round(0n, x)) * P1) + P4) & M;
} else h = P5;
h = (h + BigInt(n)) & M;
while (i + 8 <= n) h = (rotl(h ^ round(0n, u64()), 27n) * P1 + P4) & M;
if (i + 4 <= n) { h = (rotl(h ^ ((BigInt(b.readUInt32LE(i)) * P1) & M), 23n) * P2 + P3) & M; i += 4; }
for (; i < n; i++) h = (rotl(h ^ ((BigInt(b[i]) * P5) & M), 11n) * P1) & M;
h ^= h >> 33n; h = (h * P2) & M; h ^= h >> 29n; h = (h * P3) & M; h ^= h >> 32n;
console.log(h.toString(16).padStart(16, "0"));' "$1"
}

# --- a. users -----------------------------------------------------------------

# user NAME ROLE: the id of the directory user NAME, made with ROLE unless the
# run has it already (README's walk makes olga and ed the same way).
user() {
  local out id
  out=$(ctl user list 2>&1) || fail "ctl user list answered $?: $out"
  id=$(jq -r --arg n "$1" '[.[] | select(.username == $n)][0].unique_id // empty' <<<"$out" 2>/dev/null) ||
    fail "ctl user list printed no JSON list: $out"
  if [[ -z "$id" ]]; then
    out=$(ctl user add "$1" --role "$2" 2>&1) || fail "ctl user add $1 answered $?: $out"
    id=$(printf '%s' "$out" | tr -d '[:space:]')
  fi
  [[ "$id" =~ $uuid_re ]] || fail "no user id for $1: $out"
  printf '%s' "$id"
}

step "a. the owner olga (ctl user add --role owner, or the run's own)"
owner=$(user olga owner)

step "a. the ordinary user ed (ctl user add --role user, or the run's own)"
editor=$(user ed user)
[[ "$editor" != "$owner" ]] || fail "both users got the id $owner"

# storage_has JQ...: the owner's storage view answers and satisfies the jq test.
storage_has() {
  call GET "$internal/v2/storage" "$owner"
  [[ "$code" == 200 ]] && body_has "$@"
}
# The owner's personal drive answers.
personal_drive() {
  call GET "$internal/v1/trash-resources/trash/mydrive" "$owner"
  [[ "$code" == 200 ]]
}
# make_team: the shared drive team on $pool with ed as editor, active; its id
# in `team`.
make_team() {
  local body
  call GET "$internal/v1/shared/team" "$owner"
  if [[ "$code" == 200 ]]; then
    # The run's own team (README's walk makes it with ed as its editor).
    body_has --arg ed "$editor" '[.data.members[]? | select(.id == $ed and .role == "editor")] | length == 1' ||
      fail "the run's drive team has not ed as its editor: $last"
  else
    body=$(jq -nc --arg ed "$editor" --arg pool "$pool" \
      '{name: "team", quota: -1, members: [{id: $ed, role: "editor"}], storagePoolId: $pool}')
    call POST "$internal/v1/shared" "$owner" -H 'Content-Type: application/json' --data "$body"
    expect 201
  fi
  team=$(json '.data.id // empty')
  [[ "$team" =~ $uuid_re ]] || fail "no drive id in the answer: $last"
  drive_ready() {
    call GET "$internal/v1/shared/team" "$owner"
    [[ "$code" == 200 ]] && body_has '(.data.status // "active") == "active"'
  }
  until_ok 60 "the shared drive, active" drive_ready
}
# The folder docs made in team, as ed.
folder_made() {
  call POST "$(item "$team" docs "?newFolder=true")" "$editor"
  [[ "$code" == 2?? ]] && return 0
  # Made before, by README's walk.
  call GET "$(item "$team" docs)" "$editor"
  [[ "$code" == 200 ]]
}
# done: the end of a road that passed.
done_road() {
  current="done"
  printf '%s\n' "$current" >"$state"
  printf 'main_road: [%3d s] every step passed\n' $((SECONDS - started))
  exit 0
}

# A run started with SUNDREL_ISCSI=1 has a kernel target (the sandbox's
# stand-in tree) and says so in the marker file run/iscsi of its sandbox
# (scripts/run-inside.sh). iSCSI LUNs are datasets of a ZFS pool: the ZFS
# road walks them on such a run, and the LVM/Btrfs console refuses them.
iscsi_run() { [[ -e "${SUNDREL_SANDBOX:?}/run/iscsi" ]]; }
# lun_road LETTER: a host group and a LUN on $pool made, listed and deleted.
lun_road() {
  step "$1. the console of an iSCSI run serves the iSCSI routes (GET /api/v2/iscsi/luns)"
  call GET "$internal/v2/iscsi/luns" "$owner"
  [[ "$code" != 403 ]] || fail "the console's features refuse iSCSI on a run with a kernel target: $last"
  expect 200

  step "$1. the default host group completed once the pool is ready (GET /api/v2/iscsi/host-groups)"
  default_group() {
    call GET "$internal/v2/iscsi/host-groups" "$owner"
    [[ "$code" == 200 ]] && body_has '[.hostGroups[]? | select((.interfaces // []) | length > 0)] | length > 0'
  }
  until_ok 60 "a host group with a portal" default_group
  nic=$(json '[.hostGroups[] | select((.interfaces // []) | length > 0)][0].interfaces[0].interfaceName')
  [[ -n "$nic" && "$nic" != null ]] || fail "the host group names no interface: $last"

  step "$1. a host group road on $nic with one initiator (POST /api/v2/iscsi/host-groups)"
  body=$(jq -nc --arg nic "$nic" '{name: "road", targetIqn: "iqn.2024-01.com.example:road", enabled: true,
    interfaces: [{interfaceName: $nic}], hostInitiators: [{iqn: "iqn.2024-01.com.example:host1", os: "linux"}],
    lunIds: []}')
  call POST "$internal/v2/iscsi/host-groups" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 201
  group=$(json '.id // empty')
  [[ "$group" =~ $uuid_re ]] || fail "no host group id: $last"

  step "$1. a thin 1 GB LUN on the pool mapped to road (POST /api/v2/iscsi/luns)"
  body=$(jq -nc --arg pool "$pool" --arg g "$group" '{name: "roadlun", storagePoolId: $pool, quota: 1,
    provisionType: "thin", dataSync: "standard", recordSize: "128K", compressionLevel: "default", hostGroupIds: [$g]}')
  call POST "$internal/v2/iscsi/luns" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 201
  lun=$(json '.id // empty')
  [[ "$lun" =~ $uuid_re ]] || fail "no LUN id: $last"

  step "$1. the LUN listed, and road lists it among its LUNs (GET /api/v2/iscsi/luns, /host-groups/:id)"
  call GET "$internal/v2/iscsi/luns" "$owner"
  expect 200
  body_has --arg l "$lun" --arg p "$pool" \
    '[.luns[]? | select(.id == $l and .name == "roadlun" and .storagePoolId == $p and .quota == 1)] | length == 1' \
    || fail "the LUN is not listed: $last"
  call GET "$internal/v2/iscsi/host-groups/$group" "$owner"
  expect 200
  body_has --arg l "$lun" '(.lunIds // []) | index($l) != null' || fail "road does not map the LUN: $last"

  step "$1. the LUN and road deleted (DELETE /api/v2/iscsi/luns/:id, /host-groups/:id)"
  call DELETE "$internal/v2/iscsi/luns/$lun" "$owner"
  expect 204
  call GET "$internal/v2/iscsi/luns/$lun" "$owner"
  expect 404
  call DELETE "$internal/v2/iscsi/host-groups/$group" "$owner"
  expect 204
  call GET "$internal/v2/iscsi/luns" "$owner"
  expect 200
  body_has '[.luns[]? | select(.name == "roadlun")] | length == 0' || fail "the LUN is still listed: $last"
}

# --- z. the road of a ZFS console -----------------------------------------------

if [[ "${MAIN_ROAD_ZFS:-0}" == 1 ]]; then
  step "z. four disks with by-id names in bays 1 to 4 (ctl disk set)"
  for slot in 1 2 3 4; do
    dev=sd$(printf '%s' abcd | cut -c"$slot")
    out=$(ctl disk set "$slot" \
      "{\"device\":\"$dev\",\"by_id\":\"ata-ROAD_Z$slot\",\"serial\":\"ROADZ$slot\",\"size\":4398046511104,\"rpm\":7200}" 2>&1) \
      || fail "ctl disk set $slot: $out"
  done
  until_ok 60 "the four disks in the storage view" \
    storage_has '[.disks[]?.slotId] | (index("1") and index("2") and index("3") and index("4")) != null'

  step "z. a raidz1 pool of bays 1 to 3 (POST /api/v2/storage/pools)"
  call POST "$internal/v2/storage/pools" "$owner" -H 'Content-Type: application/json' \
    --data '{"preferLevel":"raidz1","raidGroups":[{"slotIds":["1","2","3"]}]}'
  expect 202
  until_ok 120 "a fully operational raidz1 zpool" storage_has \
    '[.pools[]? | select(.type == "zpool" and .preferLevel == "raidz1" and .status == "fullyOperational")] | length == 1'
  pool=$(json '.pools[0].id')
  body_has --arg p "$pool" '[.disks[]? | select(.poolId == $p)] | length == 3' || fail "bays 1 to 3 are not the pool's: $last"
  body_has '.pools[0].dataScrubbing.schedule.enabled == true' || fail "the new pool has no scrub schedule: $last"

  step "z. the owner's personal drive on it (GET /api/v1/trash-resources/trash/mydrive)"
  until_ok 60 "the owner's personal drive" personal_drive

  step "z. the pool's usage capacity is the storage view's (GET /api/v2/storage/usage)"
  call GET "$internal/v2/storage" "$owner"
  expect 200
  capacity=$(json --arg p "$pool" '.pools[] | select(.id == $p) | .capacity')
  [[ "$capacity" =~ ^[0-9]+$ && "$capacity" != 0 ]] || fail "no capacity of the pool in the storage view: $last"
  call GET "$internal/v2/storage/usage" "$owner"
  expect 200
  body_has --arg p "$pool" --argjson c "$capacity" '.[$p].capacity == $c and .[$p].used + .[$p].available == $c' ||
    fail "the usage report's capacity is not the storage view's $capacity: $last"

  step "z. bay 4 as hot spare (POST /api/v2/storage/disks/4/hotspare)"
  call POST "$internal/v2/storage/disks/4/hotspare" "$owner"
  expect 202
  until_ok 60 "bay 4 as a global hot spare" \
    storage_has '[.disks[]? | select(.slotId == "4" and .isGlobalHotSpare == true)] | length == 1'

  step "z. the shared drive team with ed as editor, and a folder docs in it"
  make_team
  until_ok 30 "the folder made" folder_made

  step "z. a 3 MiB upload into docs as ed, downloaded equal (POST /api/v1/files, GET .../content)"
  onzfs="$work/onzfs.bin"
  make_file "$onzfs" $((3 * MiB))
  put "$onzfs" "$editor" '{"dir": "/docs", "shared-drive": "team"}'
  call GET "$(item "$team" docs/onzfs.bin /content)" "$editor"
  expect 200
  [[ "$(sha "$work/body")" == "$(sha "$onzfs")" ]] || fail "the download differs from the upload"

  step "z. the deduplication estimate of team (POST /api/v2/drives/:id/deduplication-ratio-estimations)"
  call POST "$internal/v2/drives/$team/deduplication-ratio-estimations" "$owner"
  expect 200
  task=$(json '.taskId // empty')
  [[ "$task" =~ $uuid_re ]] || fail "no task id: $last"
  estimated() {
    call GET "$internal/v2/drives/$team/deduplication-ratio-estimations" "$owner"
    [[ "$code" == 200 ]] && body_has --arg t "$task" \
      '[.estimations[]? | select(.taskId == $t and .status == "succeeded" and .deduplicationRatio >= 1)] | length == 1'
  }
  until_ok 60 "the estimate succeeded with a ratio" estimated

  step "z. a scrub that finds onzfs.bin damaged ends critical (POST /api/v2/storage/pools/:id/data-scrubbing/start)"
  call POST "$internal/v2/storage/pools/$pool/data-scrubbing/start" "$owner"
  expect 200
  body_has --arg p "$pool" '.poolId == $p and .status == "inProgress"' || fail "the start answers another status: $last"
  until_ok 60 "the scrub in progress" storage_has --arg p "$pool" \
    '[.pools[]? | select(.id == $p and .dataScrubbing.status == "inProgress")] | length == 1'
  # What the pool tool reports once the scrub ends: one damaged file of team.
  # (The model's 64-bit ids need a JSON tool that keeps their digits.)
  zfs_model="${SUNDREL_SANDBOX:?}/state/zfs_pools.json"
  flock "${SUNDREL_SANDBOX}/state/zfs_pools.lock" python3 - "$zfs_model" "$pool" <<'PY' || fail "could not mark the damaged file in the pool tool's model"
import json, os, sys
path, pool = sys.argv[1], sys.argv[2]
with open(path) as f:
    doc = json.load(f)
p = doc["pools"][pool]
p["scan"]["errors"] = 1
p["error_count"] = 1
p["errlist"] = ["/volume/%s/.srv/.sundrel/team/.data/docs/onzfs.bin" % pool]
with open(path + ".road", "w") as f:
    json.dump(doc, f, indent=2)
os.rename(path + ".road", path)
PY
  scrub_critical() {
    ctl clock advance 61s >/dev/null || return 1
    storage_has --arg p "$pool" \
      '[.pools[]? | select(.id == $p and .dataScrubbing.lastTaskRun.status == "critical")] | length == 1'
  }
  until_ok 60 "the scrub ended critical" scrub_critical
  run=$(json --arg p "$pool" '.pools[] | select(.id == $p) | .dataScrubbing.lastTaskRun.id')

  step "z. its error list names the file (GET .../data-scrubbing/error-lists/:runId/errors.json)"
  call GET "$internal/v2/storage/pools/$pool/data-scrubbing/error-lists/$run/errors.json" "$owner"
  expect 200
  body_has '.errorCount == 1 and .errorFiles == ["All Files/team/docs/onzfs.bin"]' || fail "the error list reads otherwise: $last"

  # An unencrypted shared drive of a ZFS console is not locked: a share link,
  # a backup task into one and a browse of its snapshot work as on LVM/Btrfs.
  step "z. a share link of team's docs with a password (POST /api/v1/file-sharing/enable, /links)"
  call POST "$internal/v1/file-sharing/enable" "$owner"
  expect 204 200
  zlink_pw="zroad-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  body=$(jq -nc --arg pw "$zlink_pw" '{type: "public", path: "/shared/team/docs", password: $pw}')
  call POST "$internal/v1/file-sharing/links" "$editor" -H 'Content-Type: application/json' --data "$body"
  expect 200 201
  zlink_id=$(json '.data.id // empty')
  zlink_token=$(json '.data.token // empty')
  [[ -n "$zlink_id" && -n "$zlink_token" ]] || fail "no link id and token: $last"

  step "z. a guest downloads docs/onzfs.bin through it (POST .../public/auth, GET .../public/files/docs/onzfs.bin)"
  zguest=("-H" "Origin: http://guest.example")
  call POST "$internal/v1/file-sharing/public/auth?token=$zlink_token" "" "${zguest[@]}" \
    -H 'Content-Type: application/json' --data "$(jq -nc --arg pw "$zlink_pw" '{authType: "password", password: $pw}')"
  expect 200
  zaccess=$(json '.data.accessToken // empty')
  [[ -n "$zaccess" ]] || fail "no access token: $last"
  call GET "$internal/v1/file-sharing/public/files/docs/onzfs.bin?token=$zlink_token" "" "${zguest[@]}" -H "JWT: $zaccess"
  expect 200
  [[ "$(sha "$work/body")" == "$(sha "$onzfs")" ]] || fail "the guest's bytes differ ($(stat -c %s "$work/body") bytes came)"
  call DELETE "$internal/v1/file-sharing/links/$zlink_id" "$editor"
  expect 200 204

  step "z. a second shared drive zvault with a folder backups (POST /api/v1/shared)"
  body=$(jq -nc --arg pool "$pool" '{name: "zvault", quota: -1, members: [], storagePoolId: $pool}')
  call POST "$internal/v1/shared" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 201
  zvault=$(json '.data.id // empty')
  [[ "$zvault" =~ $uuid_re ]] || fail "no drive id in the answer: $last"
  zvault_ready() {
    call GET "$internal/v1/shared/zvault" "$owner"
    [[ "$code" == 200 ]] && body_has '(.data.status // "active") == "active"'
  }
  until_ok 60 "the shared drive zvault, active" zvault_ready
  call POST "$(item "$zvault" backups "?newFolder=true")" "$owner"
  expect 200 201

  step "z. a local backup task team/docs -> zvault/backups made and run (POST /api/v1/remote-backup/tasks)"
  body=$(jq -nc --arg dst "$zvault/backups" \
    '{name: "zfs road backup", remote: {type: "local"}, sourceDirs: ["/shared/team/docs"], destinationDir: $dst,
      schedule: {interval: 60, weekdays: "*", firstRunTime: "01:00", lastRunTime: "02:00", enable: false}}')
  call POST "$internal/v1/remote-backup/tasks" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 200
  ztask=$(json '.data.id // empty')
  [[ "$ztask" =~ $uuid_re ]] || fail "no task id in the answer: $last"
  call POST "$internal/v1/remote-backup/run-task/$ztask" "$owner"
  expect 200
  ztask_run() {
    call GET "$internal/v1/remote-backup/tasks/$ztask" "$owner"
    [[ "$code" == 200 ]] || return 1
    body_has '.data.lastTaskRun.status == "failed" or .data.lastTaskRun.status == "partiallySuccessful"' &&
      fail "the run did not succeed: $last"
    body_has '.data.lastTaskRun.status == "succeeded"'
  }
  until_ok 120 "a succeeded run" ztask_run
  call DELETE "$internal/v1/remote-backup/tasks/$ztask" "$owner"
  expect 200

  step "z. a snapshot of team taken (PUT /api/v1/snapshot-settings/shared/team, POST /api/v1/snapshots/shared/team)"
  call PUT "$internal/v1/snapshot-settings/shared/team" "$owner" -H 'Content-Type: application/json' \
    --data '{"schedule":{"interval":60,"weekdays":"*","firstRunTime":"08:00","lastRunTime":"18:00","enable":false},"maxSnapshots":10}'
  expect 200
  call POST "$internal/v1/snapshots/shared/team" "$owner" -H 'Content-Type: application/json' --data '{"description":"zroad"}'
  expect 200
  zsnap_listed() {
    call GET "$internal/v1/snapshots/shared/team" "$owner"
    [[ "$code" == 200 ]] && body_has '.data[]? | select(.description == "zroad")'
  }
  until_ok 30 "the new snapshot of team in the listing" zsnap_listed
  zsnap=$(json '[.data[] | select(.description == "zroad")][0].id')

  step "z. its docs folder browsed (GET /api/v1/snapshot-resources/snapshot/shared/team/:id/docs)"
  call GET "$internal/v1/snapshot-resources/snapshot/shared/team/$zsnap/docs" "$owner"
  expect 200
  body_has --arg p "/snapshot/shared/team/$zsnap/docs/onzfs.bin" '.data.items[] | select(.path == $p)' \
    || fail "onzfs.bin not in the snapshot's docs: $last"
  call DELETE "$internal/v1/snapshots/shared/team/$zsnap" "$owner"
  expect 200

  if iscsi_run; then lun_road z; fi

  done_road
fi

# --- b. the pool --------------------------------------------------------------

# README's walk makes the same pool of bays 1 and 2: the road takes it.
call GET "$internal/v2/storage" "$owner"
expect 200
if body_has '(.pools // []) | map(select((.id // "") != "")) | length > 0'; then
  step "b. the run's pool of bays 1 and 2 (GET /api/v2/storage)"
  body_has '.pools[0].id as $p | [.disks[]? | select(.poolId == $p) | .slotId] | index("1") != null and index("2") != null' ||
    fail "the run's pool is not the one of bays 1 and 2: $last"
else
  step "b. two disks in bays 1 and 2 (ctl disk set)"
  for slot in 1 2; do
    dev=$([[ $slot == 1 ]] && echo sda || echo sdb)
    out=$(ctl disk set "$slot" "{\"device\":\"$dev\",\"serial\":\"ROAD$slot\",\"size\":4398046511104,\"rpm\":7200}" 2>&1) \
      || fail "ctl disk set $slot: $out"
  done

  step "b. the storage view lists both disks (GET /api/v2/storage)"
  until_ok 60 "both disks in the storage view" \
    storage_has '[.disks[]?.slotId] | index("1") != null and index("2") != null'

  step "b. a RAID 1 pool of bays 1 and 2 (POST /api/v2/storage/pools)"
  call POST "$internal/v2/storage/pools" "$owner" -H 'Content-Type: application/json' \
    --data '{"preferLevel":"raid1","raidGroups":[{"slotIds":["1","2"]}]}'
  expect 202
fi

step "b. the pool in the storage view (GET /api/v2/storage)"
until_ok 120 "a pool" storage_has '(.pools // []) | map(select((.id // "") != "")) | length > 0'
pool=$(json '.pools[0].id')

step "b. the health check answers ok (GET /public/api/v1/health)"
healthy() {
  call GET "$public/v1/health" ""
  [[ "$code" == 200 ]] && body_has '.status == "ok"'
}
until_ok 120 "a healthy program" healthy

step "b. the owner's personal drive (GET /api/v1/trash-resources/trash/mydrive)"
until_ok 60 "the owner's personal drive" personal_drive

# A new pool is listed under its creation id until its provisioning gives it
# its own; the personal drive above lives on the provisioned pool, so its id
# is read again now.
step "b. the provisioned pool's id (GET /api/v2/storage)"
call GET "$internal/v2/storage" "$owner"
expect 200
pool=$(json '.pools[0].id')
# Bay 1's disk as the run has it (the road's own, or README's walk's).
bay1_serial=$(json '.disks[]? | select(.slotId == "1") | .serial')

# --- c. files -----------------------------------------------------------------

step "c. the shared drive team with ed as editor (POST /api/v1/shared)"
make_team

step "c. the drive is refused to a caller who is not signed in (GET /api/v1/shared/team: 403)"
call GET "$internal/v1/shared/team" ""
expect 403
body_has '.err.msg == "invalid auth user ID"' || fail "expected the login guard's answer, got: $last"

step "c. a folder docs in it, as ed (POST /api/v2/drives/:id/files/docs?newFolder=true)"
until_ok 30 "the folder made" folder_made

step "c. a 20 MiB tus upload whose client is killed with SIGKILL half-way"
big="$work/big.bin"
make_file "$big" $((20 * MiB))
big_sha=$(sha "$big")
meta=$(jq -nc --arg crc "$(crc "$big")" '{filename: "big.bin", dir: "/docs", "shared-drive": "team", checksum: $crc}')
opts=$(jq -nc --arg file "$big" --arg ed "$editor" --argjson meta "$meta" --arg ep "$internal/v1/files" \
  '{endpoint: $ep, file: $file, chunkSize: 2097152, metadata: $meta, headers: {"X-UserId": $ed}, killAfter: 10485760}')
tus "$opts"
((tus_rc == 137)) || fail "the client was not killed (exit status $tus_rc): $(tus_tail)"
[[ -z "$(tus_event success)" ]] || fail "the killed client finished: $(tus_tail)"
url=$(tus_event url | jq -r '.url // empty')
[[ -n "$url" ]] || fail "the client reported no upload URL: $(tus_tail)"
location=/api${url#*/api}

step "c. HEAD reports the offset the killed client reached"
call HEAD "$internal${location#/api}" "$editor" -H 'Tus-Resumable: 1.0.0'
expect 200
offset=$(header Upload-Offset)
[[ "$offset" =~ ^[0-9]+$ ]] || fail "no Upload-Offset: $last $(tr '\r\n' '  ' <"$work/headers")"
((offset >= 10 * MiB && offset < 20 * MiB)) || fail "offset $offset is not between 10 MiB and 20 MiB"

step "c. a new client resumes from offset $offset and finishes"
opts=$(jq -nc --arg file "$big" --arg ed "$editor" --arg url "$url" \
  '{file: $file, chunkSize: 2097152, headers: {"X-UserId": $ed}, uploadUrl: $url}')
tus "$opts"
((tus_rc == 0)) && [[ -n "$(tus_event success)" ]] || fail "the resumed upload failed (exit status $tus_rc): $(tus_tail)"
first=$(tus_event progress | jq -r '.bytes // 0')
((first > offset)) || fail "the new client started again below the offset ($first <= $offset)"
completed "$location" "$editor"

step "c. listing docs shows big.bin (GET .../files/docs/children)"
call GET "$(item "$team" docs /children)" "$editor"
expect 200
body_has --argjson size $((20 * MiB)) '[.. | objects | select(.name? == "big.bin" and .size? == $size)] | length > 0' \
  || fail "big.bin of 20 MiB not listed: $last"

step "c. whole download equals the source (GET .../files/docs%2Fbig.bin/content)"
call GET "$(item "$team" docs/big.bin /content)" "$editor"
expect 200
[[ "$(sha "$work/body")" == "$big_sha" ]] || fail "the bytes differ ($(stat -c %s "$work/body") bytes came)"

step "c. ranged download equals the range of the source (Range: bytes=1048576-3145727)"
call GET "$(item "$team" docs/big.bin /content)" "$editor" -H 'Range: bytes=1048576-3145727'
expect 206
dd if="$big" of="$work/range.want" bs=1M skip=1 count=2 status=none
[[ "$(sha "$work/body")" == "$(sha "$work/range.want")" ]] || fail "the range differs ($(stat -c %s "$work/body") bytes came)"

step "c. the folder docs as a zip, extracted, equals the source (GET .../files/docs/content?algo=zip)"
call GET "$(item "$team" docs "/content?algo=zip")" "$editor"
expect 200
mkdir -p "$work/zip"
unzip -q -o "$work/body" -d "$work/zip" 2>"$work/unzip.err" || fail "not a zip: $(head -c 300 "$work/unzip.err") $(head -c 32 "$work/body" | od -An -c | tr -s ' \n' ' ')"
got=$(find "$work/zip" -type f -name big.bin -print -quit)
[[ -n "$got" ]] || fail "no big.bin in the zip: $(cd "$work/zip" && find . | head -n 20 | tr '\n' ' ')"
[[ "$(sha "$got")" == "$big_sha" ]] || fail "big.bin in the zip differs"

# shellcheck source=scripts/road/hostile_clients.sh
source "$root/scripts/road/hostile_clients.sh"

step "c. big.bin to the trash (DELETE .../files/docs%2Fbig.bin)"
call DELETE "$(item "$team" docs/big.bin)" "$editor"
expect 200
call GET "$(item "$team" docs/big.bin)" "$editor"
expect 404
call GET "$internal/v1/trash-resources/trash/shared/team" "$editor"
expect 200
grep -q 'big.bin' "$work/body" || fail "big.bin not in the trash: $last"

step "c. big.bin restored from the trash (PUT /api/v1/trash-resources/trash/shared/team/big.bin)"
call PUT "$internal/v1/trash-resources/trash/shared/team/big.bin" "$editor"
expect 200
call GET "$(item "$team" docs/big.bin /content)" "$editor"
expect 200
[[ "$(sha "$work/body")" == "$big_sha" ]] || fail "the restored bytes differ"

# A user with SMB, NFS or rsync access makes symbolic links inside a drive;
# the road makes one in the drive's backing folder, as such a client would,
# to a folder outside every drive.
step "c. a link in team's backing folder to a folder outside every drive"
found=$(find /volume -xdev -type f -path '*/docs/big.bin' -print -quit 2>/dev/null || true)
[[ -n "$found" ]] || fail "the backing folder of team/docs was not found below /volume"
docs_dir=$(dirname "$found")
outside=$(mktemp -d /tmp/sundrel-main-road-outside.XXXXXX)
trap 'rm -rf "$work" "$outside"' EXIT
printf 'not yours\n' >"$outside/secret.txt"
ln -s "$outside" "$docs_dir/escape"
outside_state() { (cd "$outside" && find . -printf '%p %s\n' | sort && cat secret.txt); }
outside_before=$(outside_state)

step "c. an upload through the link is refused (POST /api/v1/files, dir /docs/escape)"
b64() { printf '%s' "$1" | base64 -w0; }
call POST "$internal/v1/files" "$editor" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 5' \
  -H "Upload-Metadata: filename $(b64 planted.txt),dir $(b64 /docs/escape),shared-drive $(b64 team),checksum $(b64 00000000)"
expect 403
[[ "$(outside_state)" == "$outside_before" ]] || fail "the folder outside the drive changed"

step "c. the link to the trash, then a purge through it is refused (DELETE /api/v1/trash-resources/.../escape/secret.txt)"
call DELETE "$(item "$team" docs/escape)" "$editor"
expect 200
call DELETE "$internal/v1/trash-resources/trash/shared/team/escape/secret.txt" "$editor"
expect 403 404
[[ "$(outside_state)" == "$outside_before" ]] || fail "the purge reached the folder outside the drive"

step "c. a batch copy with one missing item answers 207 (POST /api/v2/file-batch-operation?action=copy)"
call POST "$(item "$team" copies "?newFolder=true")" "$editor"
expect 200 201
body=$(jq -nc --arg d "$team" '{paths: [
  {from: {driveId: $d, path: "/docs/big.bin"}, to: {driveId: $d, path: "/copies/big.bin"}},
  {from: {driveId: $d, path: "/docs/missing.bin"}, to: {driveId: $d, path: "/copies/missing.bin"}}]}')
call POST "$internal/v2/file-batch-operation?action=copy" "$editor" -H 'Content-Type: application/json' --data "$body"
expect 207
body_has '.totalCnt == 2 and .failedCnt == 1' || fail "expected totalCnt 2 and failedCnt 1: $last"
call GET "$(item "$team" copies/big.bin /content)" "$editor"
expect 200
[[ "$(sha "$work/body")" == "$big_sha" ]] || fail "the copy differs"

step "c. share links switched on by the owner (POST /api/v1/file-sharing/enable)"
call POST "$internal/v1/file-sharing/enable" "$owner"
expect 204 200
call GET "$internal/v1/file-sharing/info" "$owner"
expect 200
body_has '.enabled == true' || fail "the switch reads off: $last"

step "c. a share link of docs with a password (POST /api/v1/file-sharing/links)"
link_pw="road-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
body=$(jq -nc --arg pw "$link_pw" '{type: "public", path: "/shared/team/docs", password: $pw}')
call POST "$internal/v1/file-sharing/links" "$editor" -H 'Content-Type: application/json' --data "$body"
expect 200 201
link_id=$(json '.data.id // empty')
link_token=$(json '.data.token // empty')
[[ -n "$link_id" && -n "$link_token" ]] || fail "no link id and token: $last"

guest=("-H" "Origin: http://guest.example")
guest_auth() {
  call POST "$internal/v1/file-sharing/public/auth?token=$link_token" "" "${guest[@]}" \
    -H 'Content-Type: application/json' --data "$(jq -nc --arg pw "$1" '{authType: "password", password: $pw}')"
}

step "c. a guest with a wrong password is refused (POST /api/v1/file-sharing/public/auth)"
guest_auth "not-$link_pw"
expect 403 401

step "c. a guest with the password downloads docs/big.bin (GET /api/v1/file-sharing/public/files/docs/big.bin)"
guest_auth "$link_pw"
expect 200
access=$(json '.data.accessToken // empty')
[[ -n "$access" ]] || fail "no access token: $last"
call GET "$internal/v1/file-sharing/public/files/docs/big.bin?token=$link_token" "" "${guest[@]}" -H "JWT: $access"
expect 200
[[ "$(sha "$work/body")" == "$big_sha" ]] || fail "the guest's bytes differ ($(stat -c %s "$work/body") bytes came)"

step "c. the link revoked (DELETE /api/v1/file-sharing/links/:id), the guest refused"
call DELETE "$internal/v1/file-sharing/links/$link_id" "$editor"
expect 200 204
call GET "$internal/v1/file-sharing/public/files/docs/big.bin?token=$link_token" "" "${guest[@]}" -H "JWT: $access"
[[ "$code" =~ ^4[0-9][0-9]$ ]] || fail "the revoked link still serves: $last"
guest_auth "$link_pw"
[[ "$code" =~ ^4[0-9][0-9]$ ]] || fail "the revoked link still signs guests in: $last"

step "c. an upload into the owner's personal drive (tus, POST /api/v1/files)"
mine="$work/mine.bin"
make_file "$mine" $((3 * MiB + 12345))
put "$mine" "$owner" '{"dir": "/road"}'

step "c. the personal drive's folder downloaded as an archive (POST /api/v1/archives, GET its Location)"
call POST "$internal/v1/archives" "$owner" -H 'Content-Type: application/json' \
  --data '{"resourcePath":"/mydrive/road","algo":"zip"}'
expect 202
archive=$(header Location)
[[ "$archive" == /api/v1/archives/* ]] || fail "no archive Location: $last"
archive_ready() {
  call GET "$internal${archive#/api}" "$owner"
  [[ "$code" == 200 ]]
}
until_ok 60 "the archive, ready" archive_ready
rm -rf "$work/zip" && mkdir -p "$work/zip"
unzip -q -o "$work/body" -d "$work/zip" 2>"$work/unzip.err" || fail "not a zip: $(head -c 300 "$work/unzip.err")"
got=$(find "$work/zip" -type f -name mine.bin -print -quit)
[[ -n "$got" ]] || fail "no mine.bin in the archive: $(cd "$work/zip" && find . | head -n 20 | tr '\n' ' ')"
[[ "$(sha "$got")" == "$(sha "$mine")" ]] || fail "mine.bin in the archive differs"

# --- d. thumbnails and streaming ----------------------------------------------

step "d. a JPEG and a 2 s clip made with ffmpeg (h264 and aac in mp4)"
command -v ffmpeg >/dev/null || fail "no ffmpeg on the road's PATH ($PATH)"
mkdir -p "$work/media"
photo="$work/media/photo.jpg"
clip="$work/media/clip.mp4"
picture "$photo" 640x480
ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440 -t 2 \
  -c:v libx264 -g 10 -pix_fmt yuv420p -c:a aac -shortest "$clip" 2>"$work/ffmpeg.err" \
  || fail "ffmpeg made no clip: $(head -c 400 "$work/ffmpeg.err")"

step "d. the JPEG uploaded into team/media (tus, POST /api/v1/files)"
call POST "$(item "$team" media "?newFolder=true")" "$editor"
expect 200 201
put "$photo" "$editor" '{"dir": "/media", "shared-drive": "team"}'

# The upload's completion starts a thumbnail run of its own; meanwhile the
# route answers that one is on its way (409).
step "d. its thumbnail is a JPEG (GET /api/v2/drives/:id/files/media%2Fphoto.jpg/thumbnail)"
thumbnail_done() {
  call GET "$(item "$team" media/photo.jpg /thumbnail)" "$editor"
  [[ "$code" != 409 ]]
}
until_ok 30 "the thumbnail run's end" thumbnail_done
expect 200
[[ "$(first_bytes "$work/body" 3)" == ffd8ff ]] || fail "the thumbnail is not a JPEG: $(first_bytes "$work/body" 16)"

step "d. the clip uploaded into team/media (tus, POST /api/v1/files)"
put "$clip" "$editor" '{"dir": "/media", "shared-drive": "team"}'

step "d. the clip's playlist names its media (GET .../files/media%2Fclip.mp4/streaming/vod.m3u8)"
playlist_done() {
  call GET "$(item "$team" media/clip.mp4 /streaming/vod.m3u8)" "$editor"
  [[ "$code" != 409 ]]
}
until_ok 30 "the clip's playlist" playlist_done
expect 200
[[ "$(head -n1 "$work/body" | tr -d '\r')" == "#EXTM3U" ]] || fail "not a playlist: $last"
media=$(tr -d '\r' <"$work/body" | sed -n '/^[^#]/{p;q}')
[[ -n "$media" ]] || fail "the playlist names no media: $last"

step "d. the media the playlist names (GET .../streaming/$media)"
call GET "$(item "$team" media/clip.mp4 "/streaming/$media")" "$editor"
expect 200
(($(stat -c %s "$work/body") > 1000)) || fail "the media is $(stat -c %s "$work/body") bytes"

# --- e. phone photo backup ----------------------------------------------------

device=road-phone-0001
backup="$internal/v2/photo-backup/$device"

step "e. the owner's backup folder /Camera for $device (POST /api/v2/photo-backup/:deviceId/folder)"
call POST "$backup/folder" "$owner" -H 'Content-Type: application/json' --data '{"path": "/Camera"}'
expect 201
body_has '.path == "/Camera"' || fail "the folder reads otherwise: $last"

step "e. a photo backed up into it (tus, POST /api/v1/files)"
snap="$work/media/snap.jpg"
picture "$snap" 320x240
put "$snap" "$owner" '{"dir": "/Camera", "photo-backup-local-id": "road-asset-1", "photo-backup-create-date": "2024-03-04T05:06:07Z"}'

step "e. its hash names it with a syncId (GET /api/v2/photo-backup/:deviceId/query-files?hashes=)"
snap_hash=$(xxh64 "$snap")
photo_found() {
  call GET "$backup/query-files?hashes=$snap_hash" "$owner"
  [[ "$code" == 200 ]] && body_has '.files | length == 1'
}
until_ok 30 "the photo by its hash $snap_hash" photo_found
body_has --arg h "$snap_hash" '.files[0] | .hash == $h and (.path | endswith("snap.jpg")) and (.syncId | tostring | length > 0)' \
  || fail "the answer does not name snap.jpg with a syncId: $last"

step "e. the device's preferences read back after a PUT (PUT, GET /api/v2/photo-backup/:deviceId/preferences)"
prefs='{"autoBackup":true,"wifiOnly":false,"albums":["Camera"]}'
call PUT "$backup/preferences" "$owner" -H 'Content-Type: application/json' --data "$prefs"
expect 200
call GET "$backup/preferences" "$owner"
expect 200
body_has --argjson want "$prefs" '. == $want' || fail "the preferences read otherwise: $last"

# --- f. the v1 routes older clients use -------------------------------------

v1res="$internal/v1/resources/shared/team"

step "f. a v1 tus upload into team/v1road (POST /api/v1/files)"
x="$work/x.bin"
make_file "$x" $((2 * MiB + 4321))
put "$x" "$editor" '{"dir": "/v1road", "shared-drive": "team"}'

step "f. the drive's root lists with its quota and usage (GET /api/v1/resources/shared/team/)"
call GET "$v1res/" "$editor"
expect 200
body_has '.data | has("quota") and has("usage")' || fail "no quota and usage: $last"
body_has '[.. | objects | select(.name? == "v1road")] | length > 0' || fail "v1road not listed: $last"

step "f. a folder a/b/c made at once (POST /api/v1/resources/shared/team/a/b/c)"
call POST "$v1res/a/b/c" "$editor"
expect 200 201
data_root=$(dirname "$docs_dir")
[[ -d "$data_root/a/b/c" ]] || fail "no folder a/b/c in $data_root"
# The folder is made 0770; the program's umask may take more away.
mode=$(stat -c %a "$data_root/a/b/c")
[[ "$mode" == 770 || "$mode" == 750 ]] || fail "a/b/c has mode $mode"
if id -u ed >/dev/null 2>&1; then
  [[ "$(stat -c %U "$data_root/a/b/c")" == ed ]] || fail "a/b/c is owned by $(stat -c %U "$data_root/a/b/c"), not ed"
fi

step "f. a ranged v1 download equals the range of the source (GET /api/v1/files/shared/team/v1road/x.bin)"
call GET "$internal/v1/files/shared/team/v1road/x.bin" "$editor" -H 'Range: bytes=1048576-2097151'
expect 206
dd if="$x" of="$work/x.want" bs=1M skip=1 count=1 status=none
[[ "$(sha "$work/body")" == "$(sha "$work/x.want")" ]] || fail "the range differs ($(stat -c %s "$work/body") bytes came)"

step "f. v1 search finds it (GET /api/v1/search?location=shared/team&query=x)"
call GET "$internal/v1/search?location=shared/team&query=x" "$editor"
expect 200
grep -q 'x.bin' "$work/body" || fail "x.bin not found: $last"

step "f. it goes to the trash, the answer names its trash path (DELETE /api/v1/resources/shared/team/v1road/x.bin)"
call DELETE "$v1res/v1road/x.bin" "$editor"
expect 200
trash_path=$(json '.data.path // empty')
[[ "$trash_path" == *trash* && "$trash_path" == *x.bin ]] || fail "no trash path in the answer: $last"
call GET "$internal/v1/files/shared/team/v1road/x.bin" "$editor"
[[ "$code" =~ ^4[0-9][0-9]$ ]] || fail "the trashed file still downloads: $last"

step "f. the trash restores it (PUT /api/v1/trash-resources/${trash_path#/})"
call PUT "$internal/v1/trash-resources/${trash_path#/}" "$editor"
expect 200
call GET "$internal/v1/files/shared/team/v1road/x.bin" "$editor"
expect 200
[[ "$(sha "$work/body")" == "$(sha "$x")" ]] || fail "the restored bytes differ"

step "f. v1 streaming of the clip names its media (GET /api/v1/streaming/shared/team/media/clip.mp4/vod.m3u8)"
call GET "$internal/v1/streaming/shared/team/media/clip.mp4/vod.m3u8" "$editor"
expect 200
[[ "$(head -n1 "$work/body" | tr -d '\r')" == "#EXTM3U" ]] || fail "not a playlist: $last"
grep -q 'media.mp4' "$work/body" || fail "the playlist does not name media.mp4: $last"

# --- the v1 storage routes and a v1 copy (x.bin was restored into team/v1road)

step "f. the storage information of the pool (GET /api/v1/systems/storage?type=detail)"
call GET "$internal/v1/systems/storage?type=detail" "$owner"
expect 200
body_has '(.data.status | type == "string") and (.data.totalQuota > 0) and (.data.usage | has("myDrives"))' \
  || fail "no pool with quota and usage: $last"

step "f. the personal drives as storage objects, for managers only (GET /api/v1/systems/storage/personal)"
call GET "$internal/v1/systems/storage/personal" "$owner"
expect 200
body_has '.total >= 1 and ([.data[] | select(.storageProfile.enable)] | length >= 1)' || fail "no active drive: $last"
call GET "$internal/v1/systems/storage/personal" "$editor"
expect 403

step "f. the shared drives as storage objects (GET /api/v1/systems/storage/shared)"
call GET "$internal/v1/systems/storage/shared" "$owner"
expect 200
body_has '[.data[] | select(.name == "team")] | length == 1' || fail "team not listed: $last"

step "f. a v1 copy inside team (PATCH /api/v1/resources/shared/team/v1road/x.bin?action=copy)"
call PATCH "$internal/v1/resources/shared/team/v1road/x.bin?action=copy" "$editor" \
  -H 'Content-Type: application/json' --data '{"destination": "/shared/team/v1road/x-copy.bin"}'
expect 200
call PATCH "$internal/v1/resources/shared/team/v1road/x.bin?action=copy" "$editor" \
  -H 'Content-Type: application/json' --data '{"destination": "/shared/team/v1road/x-copy.bin"}'
expect 409

# --- g. managers edit the shared drive -----------------------------------

step "g. ed may not resize team (PATCH /api/v1/shared/team as ed)"
call PATCH "$internal/v1/shared/team" "$editor" -H 'Content-Type: application/json' --data '{"quota": 50}'
expect 403

step "g. the owner gives team 50 GB (PATCH /api/v1/shared/team)"
call PATCH "$internal/v1/shared/team" "$owner" -H 'Content-Type: application/json' --data '{"quota": 50}'
expect 200
call GET "$internal/v1/shared/team" "$owner"
expect 200
body_has '.data.quota == 50' || fail "the quota reads otherwise: $last"

step "g. and 60 GB over the v2 drive route (PATCH /api/v2/drives/:id)"
call PATCH "$internal/v2/drives/$team" "$owner" -H 'Content-Type: application/json' --data '{"quota": 60}'
expect 200
call GET "$internal/v2/drives/$team" "$owner"
expect 200
body_has '.quota == 60' || fail "the quota reads otherwise: $last"

step "g. ed made viewer of team, then editor again (POST /api/v2/drives/:id/members)"
for role in viewer editor; do
  body=$(jq -nc --arg ed "$editor" --arg role "$role" '{members: [{id: $ed, role: $role}]}')
  call POST "$internal/v2/drives/$team/members" "$owner" -H 'Content-Type: application/json' --data "$body"
  expect 200
  call GET "$internal/v2/drives/$team" "$owner"
  expect 200
  body_has --arg ed "$editor" --arg role "$role" '[.members[]? | select(.id == $ed and .role == $role)] | length == 1' \
    || fail "ed is not $role: $last"
done

# --- h. iSCSI ------------------------------------------------------------------

# The LVM/Btrfs console has no iSCSI LUNs: every iSCSI route answers its
# refusal.
step "h. the iSCSI routes answer the refusal of a console without a kernel target (GET /api/v2/iscsi/luns)"
call GET "$internal/v2/iscsi/luns" "$owner"
expect 403
grep -q 'iSCSI functionality is not supported on this system' "$work/body" \
  || fail "the refusal reads otherwise: $(head -c 300 "$work/body")"

# --- i. data scrubbing ----------------------------------------------------------

step "i. three disks in bays 3 to 5 and a RAID 5 pool of them (POST /api/v2/storage/pools)"
parity_devs=([3]=sdc [4]=sdd [5]=sde)
for slot in 3 4 5; do
  dev=${parity_devs[$slot]}
  out=$(ctl disk set "$slot" "{\"device\":\"$dev\",\"serial\":\"ROAD$slot\",\"size\":4398046511104,\"rpm\":7200}" 2>&1) \
    || fail "ctl disk set $slot: $out"
done
until_ok 60 "bays 3 to 5 in the storage view" \
  storage_has '[.disks[]?.slotId] | index("3") != null and index("5") != null'
call POST "$internal/v2/storage/pools" "$owner" -H 'Content-Type: application/json' \
  --data '{"preferLevel":"raid5","raidGroups":[{"slotIds":["3","4","5"]}]}'
expect 202

step "i. the RAID 5 pool synced and ready, with the default scrub schedule (GET /api/v2/storage)"
until_ok 60 "the RAID 5 pool listed" storage_has '[.pools[]? | select(.preferLevel == "raid5")] | length == 1'
# The stand-in's sync ends when its clock passes the end; each try moves it.
parity_ready() {
  ctl clock advance 61s >/dev/null || return 1
  storage_has \
    '[.pools[]? | select(.preferLevel == "raid5" and .status == "fullyOperational"
       and .initializingStatus == "successful" and .dataScrubbing.schedule.enabled == true)] | length == 1'
}
until_ok 120 "a ready RAID 5 pool with a scrub schedule" parity_ready
parity=$(json '[.pools[] | select(.preferLevel == "raid5")][0].id')

step "i. a scrub of it started over the v2 route (POST /api/v2/storage/pools/:id/data-scrubbing/start)"
# The scrub finds 4096 mismatched bytes on the pool's array, repaired.
md=$(ctl model get /storage/lvm | jq -r --arg p "$parity" '.spaces[] | select(.uuid == $p) | .raids[0].device')
[[ -n "$md" && "$md" != null ]] || fail "no array of $parity in the stand-in's model"
ctl model put /storage/lvm/scrub_stats \
  "{\"$md\":{\"discovered_mismatch_bytes\":4096,\"uncorrectable_mismatch_bytes\":0}}" >/dev/null \
  || fail "ctl model put scrub_stats failed"
# Ten minutes of the stand-in's time, so the scrub is seen running.
ctl model put /storage/lvm/settings/scrub_ms 600000 >/dev/null || fail "ctl model put scrub_ms failed"
call POST "$internal/v2/storage/pools/$parity/data-scrubbing/start" "$owner"
expect 200
body_has --arg p "$parity" '.poolId == $p' || fail "the answer names another pool: $last"

step "i. its status reads in progress, then idle with a repaired last run (GET /api/v2/storage)"
scrub_status_is() {
  storage_has --arg p "$parity" --arg s "$1" \
    '[.pools[]? | select(.id == $p and .dataScrubbing.status == $s)] | length == 1'
}
until_ok 60 "the scrub in progress" scrub_status_is inProgress
call POST "$internal/v2/storage/pools/$parity/data-scrubbing/start" "$owner"
expect 409
scrub_done() {
  ctl clock advance 601s >/dev/null || return 1
  scrub_status_is idle && body_has --arg p "$parity" \
    '[.pools[]? | select(.id == $p and .dataScrubbing.lastTaskRun.status == "repaired"
       and .dataScrubbing.lastTaskRun.report.inconsistencyBytes == 4096)] | length == 1'
}
until_ok 60 "the scrub finished with 4096 bytes repaired" scrub_done

# --- j. a USB stick and the firmware's hooks ------------------------------------

step "j. a USB stick attached (ctl usb attach): the mount-bottom hook answers 200"
stick='{"disk_info":{"path":"/dev/sdu","vendor":"Acme","model":"Stick","serial":"ROADUSB","size":16000000000},
  "children":[{"path":"/dev/sdu1","uuid":"5A5A-0001","fstype":"vfat","label":"ROADSTICK","size":16000000000,
  "fssize":16000000000,"fsused":0}]}'
out=$(ctl usb attach "$stick" 2>&1) || fail "ctl usb attach: $out"
jq -e '.calls | length == 1 and .[0].hook == "/usbvolume/mount-bottom" and .[0].status == 200' <<<"$out" >/dev/null \
  || fail "the mount-bottom hook: $out"

step "j. the stick is a drive (GET /api/v2/drives)"
stick_is() {
  call GET "$internal/v2/drives" "$owner"
  [[ "$code" == 200 ]] && body_has --arg s "$1" '[.drives[]? | select(.type == "usb" and .name == "ROADSTICK" and .status == $s)] | length == 1'
}
stick_active() { stick_is active; }
until_ok 30 "the stick listed, active" stick_active

step "j. the stick pulled (ctl usb pull): umount-top and umount-bottom answer 200, the drive reads ejected"
out=$(ctl usb pull /dev/sdu 2>&1) || fail "ctl usb pull: $out"
jq -e '[.calls[] | .hook + " " + (.status | tostring)] == ["/usbvolume/umount-top 200", "/usbvolume/umount-bottom 200"]' \
  <<<"$out" >/dev/null || fail "the unmount hooks: $out"
stick_ejected() { stick_is ejected; }
until_ok 30 "the stick listed, ejected" stick_ejected

step "j. a second stick ejected through the drives API (DELETE /api/v2/drives/<id>/eject): 204, the storage tool's hooks answer 200"
stick2='{"disk_info":{"path":"/dev/sdv","vendor":"Acme","model":"Stick","serial":"ROADUSB2","size":8000000000},
  "children":[{"path":"/dev/sdv1","uuid":"5A5A-0002","fstype":"exfat","label":"ROADEJECT","size":8000000000,
  "fssize":8000000000,"fsused":0}]}'
ctl hooks >/dev/null
out=$(ctl usb attach "$stick2" 2>&1) || fail "ctl usb attach: $out"
stick2_id() {
  call GET "$internal/v2/drives" "$owner"
  [[ "$code" == 200 ]] || return 1
  stick2=$(jq -r '[.drives[]? | select(.type == "usb" and .name == "ROADEJECT" and .status == "active") | .id][0] // empty' "$work/body")
  [[ -n "$stick2" ]]
}
until_ok 30 "the second stick listed, active" stick2_id
call DELETE "$internal/v2/drives/$stick2/eject" "$owner"
[[ "$code" == 204 ]] || fail "eject answered $code: $last"
out=$(ctl hooks 2>&1) || fail "ctl hooks: $out"
jq -e '[.calls[] | select(.volumes == ["/usbvolume/5A5A-0002"] and (.hook | test("umount")))
       | .hook + " " + (.status | tostring)] | index(["/usbvolume/umount-top 200", "/usbvolume/umount-bottom 200"]) != null' \
  <<<"$out" >/dev/null || fail "the storage tool's unmount hooks: $out"
stick2_ejected() {
  call GET "$internal/v2/drives" "$owner"
  [[ "$code" == 200 ]] && body_has '[.drives[]? | select(.type == "usb" and .name == "ROADEJECT" and .status == "ejected")] | length == 1'
}
until_ok 30 "the second stick listed, ejected" stick2_ejected

step "j. a pool unmount's volume hooks (ctl pool unmount): both answer 200"
out=$(ctl pool unmount "$pool" 2>&1) || fail "ctl pool unmount: $out"
# The hook locks the pool's volume database for 30 s (step r. waits for it).
pool_unmounted=$SECONDS
jq -e '[.calls[] | .hook + " " + (.status | tostring)] == ["/volume/umount-top 200", "/volume/umount-bottom 200"]' \
  <<<"$out" >/dev/null || fail "the volume hooks: $out"

# --- k. the alarm service ---------------------------------------------------------

step "k. the alarm service holds the manifest and the default alarms (ctl alarm received)"
alarms_set() {
  ctl alarm received >"$work/alarms" 2>/dev/null || return 1
  jq -e '(.manifests | length) > 0 and ([.manifests[] | contains("storage.pool.at.risk")] | any)
         and (.alarms | length) > 0' "$work/alarms" >/dev/null
}
until_ok 30 "the manifest and the default alarms at the alarm service" alarms_set

step "k. the shared drive team reached it as an event (ctl alarm received)"
team_event() {
  ctl alarm received >"$work/alarms" 2>/dev/null || return 1
  jq -e '[.events[] | fromjson | .[] | select(.id == "activity.shared.drive.added")] | length > 0' \
    "$work/alarms" >/dev/null
}
until_ok 30 "an activity.shared.drive.added event" team_event

step "k. its action reached the program for olga (ctl alarm deliveries: POST /api/v2/alarms/actions/notify)"
team_action() {
  ctl alarm deliveries >"$work/alarms" 2>/dev/null || return 1
  jq -e --arg o "$owner" '[.deliveries[] | select(.event_id == "activity.shared.drive.added" and .status == 200
      and ([.envelope.receivers[]?.user_id] | index($o)))] | length > 0' "$work/alarms" >/dev/null
}
until_ok 30 "a delivered action for olga, answered 200" team_action

# --- l. users and groups ----------------------------------------------------------

step "l. a group crew with ed as member (POST /api/v1/groups)"
call POST "$internal/v1/groups" "$owner" -H 'Content-Type: application/json' \
  --data "{\"name\":\"crew\",\"userIds\":[\"$editor\"]}"
expect 201
crew=$(json '.data.id')
body_has --arg ed "$editor" '.data.userIds == [$ed]' || fail "crew's members: $last"

step "l. a hyphen in a group name is refused (PATCH /api/v1/groups/:id)"
call PATCH "$internal/v1/groups/$crew" "$owner" -H 'Content-Type: application/json' --data '{"name":"cr-ew"}'
expect 400

step "l. the group lists with its member (GET /api/v1/groups)"
call GET "$internal/v1/groups" "$editor"
expect 200
body_has --arg id "$crew" --arg ed "$editor" '.data[] | select(.id == $id) | .userIds == [$ed]' || fail "crew: $last"

step "l. the group deleted (DELETE /api/v1/groups/:id)"
call DELETE "$internal/v1/groups/$crew" "$owner"
expect 200

step "l. ed's interface state round-trips (PUT then GET /api/v2/users/me/states/view)"
call PUT "$internal/v2/users/me/states/view" "$editor" -H 'Content-Type: application/json' \
  --data '{"value":{"columns":["name","size"],"dense":true}}'
expect 200
call GET "$internal/v2/users/me/states/view" "$editor"
expect 200
body_has '.value == {"columns":["name","size"],"dense":true}' || fail "state: $last"

step "l. ed may not read the users in detail (GET /api/v1/users?type=detail)"
call GET "$internal/v1/users?type=detail" "$editor"
expect 403

# --- m. snapshots of the owner's personal drive --------------------------------

step "m. the owner's personal drive gets a snapshot setting (PUT /api/v1/snapshot-settings/personal/:id)"
call PUT "$internal/v1/snapshot-settings/personal/$owner" "$owner" -H 'Content-Type: application/json' \
  --data '{"schedule":{"interval":60,"weekdays":"*","firstRunTime":"08:00","lastRunTime":"18:00","enable":false},"maxSnapshots":10}'
expect 200

step "m. a listing limit above 128 is refused (GET /api/v1/snapshots/mydrive?limit=129)"
call GET "$internal/v1/snapshots/mydrive?limit=129" "$owner"
expect 400

step "m. the owner lists the own snapshots (GET /api/v1/snapshots/mydrive)"
call GET "$internal/v1/snapshots/mydrive" "$owner"
expect 200
body_has '.type == "collection" and .limit == 256' || fail "listing: $last"
before=$(json '.total')

step "m. the owner takes a snapshot (POST /api/v1/snapshots/mydrive)"
call POST "$internal/v1/snapshots/mydrive" "$owner" -H 'Content-Type: application/json' --data '{"description":"road"}'
expect 200
body_has '.data == "OK"' || fail "take: $last"

snapshot_listed() {
  call GET "$internal/v1/snapshots/mydrive" "$owner"
  [[ "$code" == 200 ]] && body_has '.data[] | select(.description == "road")'
}
until_ok 30 "the new snapshot in the listing" snapshot_listed
snap=$(json '[.data[] | select(.description == "road")][0].id')
body_has --argjson n "$before" '.total == $n + 1' || fail "total after the take: $last"

step "m. the snapshot renamed (PATCH /api/v1/snapshots/mydrive/:id)"
call PATCH "$internal/v1/snapshots/mydrive/$snap" "$owner" -H 'Content-Type: application/json' --data '{"name":"road-1"}'
expect 200
call GET "$internal/v1/snapshots/mydrive" "$owner"
body_has --arg id "$snap" '.data[] | select(.id == $id) | .name == "road-1"' || fail "renamed: $last"

step "m. a folder inside the snapshot read (GET /api/v1/snapshot-resources/snapshot/mydrive/:id/road)"
call GET "$internal/v1/snapshot-resources/snapshot/mydrive/$snap/road" "$owner"
expect 200
body_has --arg p "/snapshot/mydrive/$snap/road/mine.bin" '.data.items[] | select(.path == $p)' \
  || fail "mine.bin not in the snapshot's folder: $last"

step "m. a file deleted from the live drive taken back from the snapshot (POST /api/v1/snapshot-resource-restorations)"
call DELETE "$internal/v1/resources/mydrive/road/mine.bin" "$owner"
expect 200 204
call GET "$internal/v1/resources/mydrive/road/mine.bin" "$owner"
expect 404
call POST "$internal/v1/snapshot-resource-restorations" "$owner" -H 'Content-Type: application/json' \
  --data "{\"urlPath\":\"/snapshot/mydrive/$snap/road/mine.bin\"}"
expect 200
call GET "$internal/v1/resources/mydrive/road/mine.bin" "$owner"
expect 200
body_has --argjson n $((3 * MiB + 12345)) '.data.size == $n' || fail "the restored file: $last"

step "m. a blank in a snapshot name is refused (PATCH /api/v1/snapshots/mydrive/:id)"
call PATCH "$internal/v1/snapshots/mydrive/$snap" "$owner" -H 'Content-Type: application/json' --data '{"name":"road 1"}'
expect 400

step "m. a locked snapshot is not deleted singly (PUT .../lock, DELETE /api/v1/snapshots/mydrive/:id)"
call PUT "$internal/v1/snapshots/mydrive/$snap/lock" "$owner" -H 'Content-Type: application/json' --data '{"locked":true}'
expect 200
call DELETE "$internal/v1/snapshots/mydrive/$snap" "$owner"
expect 404

step "m. the snapshot deleted (PUT .../lock unlocked, DELETE /api/v1/snapshots/mydrive/:id)"
call PUT "$internal/v1/snapshots/mydrive/$snap/lock" "$owner" -H 'Content-Type: application/json' --data '{}'
expect 200
call DELETE "$internal/v1/snapshots/mydrive/$snap" "$owner"
expect 200
call GET "$internal/v1/snapshots/mydrive" "$owner"
expect 200
body_has --arg id "$snap" '[.data[] | select(.id == $id)] | length == 0' || fail "still listed: $last"

# --- m. a whole personal drive restored from its snapshot --------------------
# On Btrfs the restore runs
# within the request (200 "OK"); on ZFS it is accepted (202) and runs in the
# background, so the old content is waited for.

step "m. whole drive restored: a snapshot of restore/plan.txt (tus upload, POST /api/v1/snapshots/mydrive)"
mkdir -p "$work/whole"
printf 'first plan' >"$work/whole/plan.txt"
put "$work/whole/plan.txt" "$owner" '{"dir": "/restore"}'
call POST "$internal/v1/snapshots/mydrive" "$owner" -H 'Content-Type: application/json' --data '{"description":"whole"}'
expect 200
whole_listed() {
  call GET "$internal/v1/snapshots/mydrive" "$owner"
  [[ "$code" == 200 ]] && body_has '.data[] | select(.description == "whole")'
}
until_ok 30 "the snapshot whole in the listing" whole_listed
whole=$(json '[.data[] | select(.description == "whole")][0].id')

step "m. whole drive restored: plan.txt deleted and late.txt added after the snapshot"
call DELETE "$internal/v1/resources/mydrive/restore/plan.txt" "$owner"
expect 200 204
printf 'after the snapshot' >"$work/whole/late.txt"
put "$work/whole/late.txt" "$owner" '{"dir": "/restore"}'
call GET "$internal/v1/resources/mydrive/restore/plan.txt" "$owner"
expect 404

step "m. whole drive restored (POST /api/v1/snapshots/mydrive/:id/restorations)"
# A take that is still finishing holds the drive for a moment: its refusal
# answers 409 and the restore is asked again.
restore_answered() {
  call POST "$internal/v1/snapshots/mydrive/$whole/restorations" "$owner"
  [[ "$code" != 409 ]]
}
until_ok 20 "the restore taken on" restore_answered
expect 200 202
if [[ "$code" == 200 ]]; then
  body_has '.data == "OK"' || fail "restore: $last"
else
  body_has '.data == "Accepted"' || fail "restore: $last"
fi
plan_back() {
  call GET "$internal/v1/files/mydrive/restore/plan.txt" "$owner"
  [[ "$code" == 200 && "$(cat "$work/body")" == "first plan" ]]
}
until_ok 60 "the old content of plan.txt" plan_back
call GET "$internal/v1/resources/mydrive/restore/late.txt" "$owner"
expect 404
# The drive is unlocked again: its folder lists.
call GET "$internal/v1/resources/mydrive/restore/" "$owner"
expect 200

step "m. the deletion progress reads (GET /api/v1/snapshot-deletion)"
call GET "$internal/v1/snapshot-deletion" "$owner"
expect 200
body_has '.data | has("system")' || fail "deletion status: $last"


# --- n. encryption: the pool password, a manager's token, the key file, an unsafe pool id

step "n. a password of 11 characters is refused (400 invalid request body: invalid password)"
call POST "$internal/v1/encryption/storage/pools/$pool/password" "$owner" -H 'Content-Type: application/json' \
  --data '{"password":"Short-Pass1"}'
expect 400
body_has '.err.metadata.error == "invalid request body: invalid password"' || fail "unexpected refusal: $last"

step "n. the owner sets the pool's encryption password (POST /api/v1/encryption/storage/pools/{poolId}/password)"
enc_pw='Road-Secret-42x'
call POST "$internal/v1/encryption/storage/pools/$pool/password" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -cn --arg p "$enc_pw" '{password: $p}')"
expect 200
call GET "$internal/v1/encryption/storage/pools/$pool/password" "$owner"
expect 200
body_has '.data.set == true' || fail "password not set: $last"

step "n. a manager authenticates and gets a token (POST /api/v1/encryption/storage/pools/{poolId}/auth)"
call POST "$internal/v1/encryption/storage/pools/$pool/auth" "$owner" -H 'Content-Type: application/json' \
  --data "$(jq -cn --arg p "$enc_pw" '{Password: $p}')"
expect 200
enc_token=$(json '.data.accessToken')
[[ "$enc_token" == *.*.* ]] || fail "no encryption token: $last"

step "n. an ordinary user may read the lock state but not authenticate"
call GET "$internal/v1/encryption/storage/pools/$pool/lock" "$editor"
expect 200
call POST "$internal/v1/encryption/storage/pools/$pool/auth" "$editor" -H 'Content-Type: application/json' \
  --data "$(jq -cn --arg p "$enc_pw" '{Password: $p}')"
expect 403

step "n. the key file downloads under its pool name (GET /api/v1/encryption/storage/pools/{poolId}/key)"
call GET "$internal/v1/encryption/storage/pools/$pool/key" "$owner" -H "Authorization: Bearer $enc_token"
expect 200
disposition=$(header Content-Disposition)
[[ "$disposition" =~ ^attachment\;\ filename=\".*\ Pool\ [0-9]+\ Encryption\.txt\"(\;\ filename\*=UTF-8\'\'.*)?$ ]] ||
  fail "unexpected Content-Disposition: $disposition"
[[ "$(header Content-Type)" == text/plain* ]] || fail "key file is not text/plain: $(header Content-Type)"
[[ -s "$work/body" ]] || fail "empty key file"

step "n. a pool id with a path in it is refused as malformed (GET /api/v1/encryption/lock?poolId=..%2Fx: 400)"
call GET "$internal/v1/encryption/lock?poolId=..%2Fx" "$owner"
expect 400
body_has '.err.metadata.error == "invalid value: poolId"' || fail "expected the malformed pool id's answer: $last"

# --- o. a local remote backup task from team into a second drive ----------------
# Needs: $owner (a manager), $editor, $pool, $team with the folder docs (steps a to c),
# and the remote backup engine's rclone behind its socket relay.

step "o. a second shared drive vault for the backups (POST /api/v1/shared)"
body=$(jq -nc --arg pool "$pool" '{name: "vault", quota: -1, members: [], storagePoolId: $pool}')
call POST "$internal/v1/shared" "$owner" -H 'Content-Type: application/json' --data "$body"
expect 201
vault=$(json '.data.id // empty')
[[ "$vault" =~ $uuid_re ]] || fail "no drive id in the answer: $last"
vault_ready() {
  call GET "$internal/v1/shared/vault" "$owner"
  [[ "$code" == 200 ]] && body_has '(.data.status // "active") == "active"'
}
until_ok 60 "the shared drive vault, active" vault_ready
call POST "$(item "$vault" backups "?newFolder=true")" "$owner"
expect 200 201

step "o. a file to back up in team's docs (tus upload as ed)"
backup_src="$work/backup-me.txt"
printf 'remote backup road %s\n' "$RANDOM$RANDOM" >"$backup_src"
put "$backup_src" "$editor" '{"dir": "/docs", "shared-drive": "team"}'

step "o. ed may not create a remote backup task (POST /api/v1/remote-backup/tasks as ed)"
task_body=$(jq -nc --arg dst "$vault/backups" \
  '{name: "road backup", remote: {type: "local"}, sourceDirs: ["/shared/team/docs"], destinationDir: $dst,
    schedule: {interval: 60, weekdays: "*", firstRunTime: "01:00", lastRunTime: "02:00", enable: false}}')
call POST "$internal/v1/remote-backup/tasks" "$editor" -H 'Content-Type: application/json' --data "$task_body"
expect 403

step "o. the owner creates the local task team/docs -> vault/backups (POST /api/v1/remote-backup/tasks)"
call POST "$internal/v1/remote-backup/tasks" "$owner" -H 'Content-Type: application/json' --data "$task_body"
expect 200
backup_task=$(json '.data.id // empty')
[[ "$backup_task" =~ $uuid_re ]] || fail "no task id in the answer: $last"

step "o. the task lists (GET /api/v1/remote-backup/tasks)"
call GET "$internal/v1/remote-backup/tasks" "$owner"
expect 200
body_has --arg id "$backup_task" '[.data[] | select(.id == $id and .remote.type == "local")] | length == 1' \
  || fail "the task is not listed: $last"

step "o. the task run by hand (POST /api/v1/remote-backup/run-task/:id)"
call POST "$internal/v1/remote-backup/run-task/$backup_task" "$owner"
expect 200

step "o. its last run reads succeeded (GET /api/v1/remote-backup/tasks/:id)"
run_state() {
  call GET "$internal/v1/remote-backup/tasks/$backup_task" "$owner"
  [[ "$code" == 200 ]] || return 1
  body_has '.data.lastTaskRun.status == "failed" or .data.lastTaskRun.status == "partiallySuccessful"' &&
    fail "the run did not succeed: $last"
  body_has '.data.lastTaskRun.status == "succeeded"'
}
until_ok 120 "a succeeded run" run_state

step "o. the file is in vault below backups (GET /api/v2/drives/:vault/files/.../children)"
# The task's own folder below the destination folder, then the source's.
found_in() {
  call GET "$(item "$vault" "$1" /children)" "$owner"
  [[ "$code" == 200 ]] || fail "listing $1 of vault: $last"
  if body_has '[.. | objects | select(.name? == "backup-me.txt")] | length > 0'; then return 0; fi
  local sub subs
  mapfile -t subs < <(json '[.. | objects | select(.isDir? == true) | .name] | .[]' | head -n 5)
  for sub in "${subs[@]}"; do
    [[ -n "$sub" ]] && found_in "$1/$sub" && return 0
  done
  return 1
}
found_in backups || fail "backup-me.txt not found below vault/backups"

step "o. the task deleted (DELETE /api/v1/remote-backup/tasks/:id)"
call DELETE "$internal/v1/remote-backup/tasks/$backup_task" "$owner"
expect 200
call GET "$internal/v1/remote-backup/tasks/$backup_task" "$owner"
expect 404

# --- p. a drive of the console connected and browsed as a destination ----------
# Needs: $owner (a manager), $editor, $vault with the folder backups (step o).

step "p. ed may not connect a destination (POST /api/v1/systems/remote-backup/connect as ed)"
call POST "$internal/v1/systems/remote-backup/connect" "$editor" -H 'Content-Type: application/json' \
  --data '{"type": "local"}'
expect 403

step "p. the owner connects a drive of the console (POST /api/v1/systems/remote-backup/connect)"
call POST "$internal/v1/systems/remote-backup/connect" "$owner" -H 'Content-Type: application/json' \
  --data '{"type": "local"}'
expect 200
local_remote=$(json '.data.remoteId // empty')
[[ "$local_remote" == tmp-* ]] || fail "no temporary remote in the answer: $last"

step "p. its root lists vault (GET /api/v1/systems/remote-backup/destinations/:remoteId/)"
call GET "$internal/v1/systems/remote-backup/destinations/$local_remote/" "$owner"
expect 200
body_has --arg id "$vault" '[.data[] | select(.path == $id)] | length == 1' || fail "vault is not listed: $last"

step "p. vault's folders list backups (GET .../destinations/:remoteId/:vault)"
call GET "$internal/v1/systems/remote-backup/destinations/$local_remote/$vault" "$owner"
expect 200
body_has '[.data[] | select(.name == "backups")] | length == 1' || fail "backups is not listed: $last"

step "p. a task remote id that is no task id is refused (GET .../destinations/task-x/)"
call GET "$internal/v1/systems/remote-backup/destinations/task-x/" "$owner"
expect 400

step "p. the regions for ed (GET /api/v1/systems/remote-backup/region-list)"
call GET "$internal/v1/systems/remote-backup/region-list" "$editor"
expect 200
body_has '(.data.s3 | length) == 35 and (.data.wasabi | length) == 15' || fail "not the region lists: $last"

step "p. the calendar of runs (GET /api/v1/systems/remote-backup/schedule-overview)"
call GET "$internal/v1/systems/remote-backup/schedule-overview?pastDays=1&futureDays=1" "$owner"
expect 200
body_has '(.data.occurredRuns | type) == "array" and (.data.scheduledRuns | type) == "array"' \
  || fail "no calendar: $last"
call GET "$internal/v1/systems/remote-backup/schedule-overview?pastDays=-1" "$owner"
expect 400

step "p. the accounts list (GET /api/v1/remote-backup/accounts)"
call GET "$internal/v1/remote-backup/accounts?includeTasks=true" "$owner"
expect 200
body_has '.data | type == "array"' || fail "no account list: $last"

# --- q. Microsoft 365: a tenant onboarded by the device-code sign-in -------------
# Needs: $owner (a manager) and $editor (step a); the dev run's Microsoft 365 service (its
# credential key file, its Graph and sign-in addresses at platformd's msgraph stand-in) and
# `ctl msgraph`. Leaves the tenant id in $m365_tenant for the task steps.

step "q. the stand-in tenant road-tenant (ctl msgraph put /tenants/road-tenant)"
out=$(ctl msgraph put /tenants/road-tenant '{"displayName":"Road Tenant"}' 2>&1) \
  || fail "ctl msgraph put /tenants/road-tenant answered $?: $out"

step "q. a user with a OneDrive of a folder and two files at the stand-in (ctl msgraph put .../users, .../drives, post .../tree)"
out=$(ctl msgraph put /tenants/road-tenant/users/road-ann \
  '{"id":"road-ann","displayName":"Ann Road","userPrincipalName":"ann@road.example","userType":"Member"}' 2>&1) \
  || fail "ctl msgraph put the user answered $?: $out"
out=$(ctl msgraph put /tenants/road-tenant/drives/drive-road-ann '{"user":"road-ann"}' 2>&1) \
  || fail "ctl msgraph put the drive answered $?: $out"
out=$(ctl msgraph post /tenants/road-tenant/drives/drive-road-ann/tree \
  '{"items":[{"name":"docs","children":[{"name":"plan.txt","content":"first plan"}]},{"name":"notes.txt","content":"hello"}]}' 2>&1) \
  || fail "ctl msgraph post the tree answered $?: $out"
m365_notes=$(jq -r '[.items[] | select(.name == "notes.txt") | .id] | first // empty' <<<"$out")
[[ -n "$m365_notes" ]] || fail "no id for notes.txt: $(head -c 600 <<<"$out")"

step "q. ed may not onboard a tenant (POST /api/v2/m365-backup/applications/device-code as ed)"
call POST "$internal/v2/m365-backup/applications/device-code" "$editor" \
  -H 'Content-Type: application/json' --data '{"clientId":"road-client"}'
expect 403

step "q. a body without clientId (POST /api/v2/m365-backup/applications/device-code)"
call POST "$internal/v2/m365-backup/applications/device-code" "$owner" -H 'Content-Type: application/json' --data '{}'
expect 400
body_has '.err.msg == "clientId is required"' || fail "not the clientId answer: $last"

step "q. the owner starts the device-code sign-in (POST /api/v2/m365-backup/applications/device-code)"
call POST "$internal/v2/m365-backup/applications/device-code" "$owner" \
  -H 'Content-Type: application/json' --data '{"clientId":"road-client"}'
expect 202
m365_flow=$(json '.flowId // empty')
m365_code=$(json '.userCode // empty')
[[ -n "$m365_flow" && "$m365_code" =~ ^[A-Z]{8}$ ]] || fail "no flow id or 8-letter user code: $last"
body_has '.expiresIn == 900 and (.verificationUri | length > 0)' || fail "no verification address: $last"

step "q. ed does not see the owner's flow (GET /api/v2/m365-backup/applications/device-code/:flowId as ed)"
call GET "$internal/v2/m365-backup/applications/device-code/$m365_flow" "$editor"
expect 403 404

step "q. the tenant's administrator enters the code (ctl msgraph post /devicecodes/:userCode/approve)"
out=$(ctl msgraph post "/devicecodes/$m365_code/approve" '{"tenant":"road-tenant","name":"Road Admin"}' 2>&1) \
  || fail "ctl msgraph approve answered $?: $out"

step "q. the flow succeeds (GET /api/v2/m365-backup/applications/device-code/:flowId)"
m365_flow_done() {
  call GET "$internal/v2/m365-backup/applications/device-code/$m365_flow" "$owner"
  [[ "$code" == 200 ]] || return 1
  body_has '.status == "failed"' && fail "the device-code onboarding failed: $last"
  body_has '.status == "succeeded" and .application.tenantName == "Road Tenant"'
}
until_ok 90 "a succeeded device-code onboarding" m365_flow_done

step "q. the tenant lists (GET /api/v2/m365-backup/tenants, /applications)"
call GET "$internal/v2/m365-backup/tenants" "$owner"
expect 200
m365_tenant=$(json '[.tenants[] | select(.name == "Road Tenant") | .id] | first // empty')
[[ "$m365_tenant" == road-tenant ]] || fail "road-tenant is not listed: $last"
call GET "$internal/v2/m365-backup/applications" "$owner"
expect 200
body_has '[.applications[] | select(.tenantName == "Road Tenant")] | length == 1' || fail "no application: $last"

step "q. msgraph holds one application with three role grants (ctl msgraph get /tenants/road-tenant/directory)"
out=$(ctl msgraph get /tenants/road-tenant/directory 2>&1) || fail "ctl msgraph get directory answered $?: $out"
jq -e '(.applications | length) == 1 and (.applications[0].keyCredentials | length) == 1
       and (.appRoleAssignments | length) == 3' <<<"$out" >/dev/null \
  || fail "not one application with one key and three grants: $(head -c 600 <<<"$out")"

step "q. a second tenant is refused (ctl msgraph put /tenants/road-other, then device code)"
out=$(ctl msgraph put /tenants/road-other '{"displayName":"Other Tenant"}' 2>&1) || fail "ctl msgraph put: $out"
call POST "$internal/v2/m365-backup/applications/device-code" "$owner" \
  -H 'Content-Type: application/json' --data '{"clientId":"road-client"}'
expect 202
m365_flow2=$(json '.flowId // empty')
out=$(ctl msgraph post "/devicecodes/$(json '.userCode')/approve" '{"tenant":"road-other","name":"Other Admin"}' 2>&1) \
  || fail "ctl msgraph approve answered $?: $out"
m365_flow2_failed() {
  call GET "$internal/v2/m365-backup/applications/device-code/$m365_flow2" "$owner"
  [[ "$code" == 200 ]] && body_has '.status == "failed"'
}
until_ok 90 "the second tenant's onboarding refused" m365_flow2_failed
body_has '.error | test("multiple applications not allowed")' || fail "not the one-tenant refusal: $last"
out=$(ctl msgraph get /tenants/road-other/directory 2>&1) || fail "ctl msgraph get directory answered $?: $out"
jq -e '(.applications | length) == 0' <<<"$out" >/dev/null || fail "road-other got an application: $out"

# --- r. a Microsoft 365 backup task of the onboarded tenant -------------------
# Needs: $owner (a manager), $pool (a
# provisioned pool), $uuid_re, and the tenant id in $m365_tenant from the
# onboarding step; without it the first tenant GET /api/v2/m365-backup/tenants
# lists is taken.
m365="$internal/v2/m365-backup"
if [[ -z "${m365_tenant:-}" ]]; then
  step "r. the onboarded tenant (GET /api/v2/m365-backup/tenants)"
  call GET "$m365/tenants" "$owner"
  expect 200
  m365_tenant=$(json '.tenants[0].id // empty')
  [[ -n "$m365_tenant" ]] || fail "no tenant listed: $last"
fi

step "r. ed may not create a backup task (POST /api/v2/m365-backup/tasks as ed)"
m365_body=$(jq -nc --arg tenant "$m365_tenant" --arg pool "$pool" \
  '{name: "road m365", tenantId: $tenant, storagePoolId: $pool, service: "drive",
    schedule: {enable: false}, retentionPolicy: {keepCount: 7}}')
call POST "$m365/tasks" "$editor" -H 'Content-Type: application/json' --data "$m365_body"
expect 403

step "r. a task of the tenant on the pool, without schedule (POST /api/v2/m365-backup/tasks)"
call POST "$m365/tasks" "$owner" -H 'Content-Type: application/json' --data "$m365_body"
expect 200
m365_task=$(json '.id // empty')
[[ "$m365_task" =~ $uuid_re ]] || fail "no task id in the answer: $last"
body_has --arg t "$m365_tenant" '.tenantId == $t and .service == "drive" and .schedule.enable == false
  and (has("nextTriggerTime") | not) and .retentionPolicy.keepCount == 7' || fail "unexpected task: $last"

step "r. both retention modes at once are refused (POST /api/v2/m365-backup/tasks)"
bad=$(jq -c '.retentionPolicy = {keepCount: 7, keepDays: 30}' <<<"$m365_body")
call POST "$m365/tasks" "$owner" -H 'Content-Type: application/json' --data "$bad"
expect 400
body_has '.err.msg == "request body validation failed"' || fail "unexpected refusal: $last"

step "r. the task lists with its usage (GET /api/v2/m365-backup/tasks?expand=usage,%20userStatusCount)"
call GET "$m365/tasks?expand=usage,%20userStatusCount" "$owner"
expect 200
body_has --arg id "$m365_task" '[.tasks[] | select(.id == $id and (.usage | type) == "number"
  and (.userStatusCount | type) == "object")] | length == 1' || fail "the task is not listed: $last"

step "r. its schedule set to weekdays 09:00-17:00 hourly (PATCH /api/v2/m365-backup/tasks/:taskId)"
call PATCH "$m365/tasks/$m365_task" "$owner" -H 'Content-Type: application/json' --data \
  '{"schedule": {"enable": true, "interval": 60, "weekdays": "1,2,3,4,5", "firstRunTime": "09:00", "lastRunTime": "17:00"}}'
expect 200
body_has '.schedule.enable == true and (.nextTriggerTime | type) == "string"' || fail "no schedule: $last"

step "r. read back with its user statistics (GET /api/v2/m365-backup/tasks/:taskId?expand=createdBy)"
call GET "$m365/tasks/$m365_task?expand=createdBy" "$owner"
expect 200
body_has '.name == "road m365" and .schedule.weekdays == "1,2,3,4,5" and .schedule.interval == 60
  and .schedule.firstRunTime == "09:00" and .schedule.lastRunTime == "17:00"
  and (.userStatistics.neverEnabledCount | type) == "number" and .retentionPolicy.keepCount == 7' \
  || fail "unexpected task: $last"

# --- s. browsing a task's OneDrive backups --------------------------------
# Needs: $owner, $editor, $m365 and $m365_task (step r).
step "s. ed may not list a user's versions (GET /api/v2/m365-backup/users/x/versions as ed)"
call GET "$m365/users/road-user/versions" "$editor"
expect 403

step "s. a user without backups has no versions (GET /api/v2/m365-backup/users/road-user/versions)"
call GET "$m365/users/road-user/versions" "$owner"
expect 200
body_has '.status == "ok" and .versions == []' || fail "unexpected versions: $last"

step "s. a user the task does not know (GET .../tasks/:id/users/nobody/onedrive)"
call GET "$m365/tasks/$m365_task/users/nobody/onedrive" "$owner"
expect 404
body_has '.err.msg == "user not found"' || fail "unexpected answer: $last"

step "s. a version that is no number (GET .../onedrive/versions/-1/files)"
call GET "$m365/tasks/$m365_task/users/nobody/onedrive/versions/-1/files" "$owner"
expect 400
body_has '.err.msg == "invalid version"' || fail "unexpected answer: $last"

# Needs: $owner, $m365, $m365_task (step r.), and road-ann with its drive at the
# stand-in ($m365_notes, part A in step q.).
m365_ann="$m365/tasks/$m365_task/users/road-ann/onedrive"

step "r. the schedule off, so that only the runs asked for make versions (PATCH /api/v2/m365-backup/tasks/:taskId)"
call PATCH "$m365/tasks/$m365_task" "$owner" -H 'Content-Type: application/json' --data '{"schedule": {"enable": false}}'
expect 200
body_has '.schedule.enable == false' || fail "the schedule is still on: $last"

step "r. the onboarding's user sync brought road-ann, not enabled (GET /api/v2/m365-backup/tasks/:taskId/users)"
m365_ann_listed() {
  call GET "$m365/tasks/$m365_task/users" "$owner"
  [[ "$code" == 200 ]] && body_has '[.data[] | select(.id == "road-ann")] | length == 1'
}
until_ok 30 "road-ann among the task's users" m365_ann_listed
body_has '.data[] | select(.id == "road-ann") | .enabled == false and .name == "Ann Road"
  and .email == "ann@road.example" and .status == "no-backup-yet"' || fail "unexpected user: $last"

step "r. a body that is no object is refused (PATCH /api/v2/m365-backup/tasks/:taskId/user-backups)"
call PATCH "$m365/tasks/$m365_task/user-backups" "$owner" -H 'Content-Type: application/json' --data '["road-ann"]'
expect 400
body_has '.err.msg == "invalid request body"' || fail "unexpected answer: $last"

step "r. road-ann enabled in the task (PATCH /api/v2/m365-backup/tasks/:taskId/user-backups)"
call PATCH "$m365/tasks/$m365_task/user-backups" "$owner" -H 'Content-Type: application/json' \
  --data '{"enableUsers": ["road-ann"]}'
expect 204
call GET "$m365/tasks/$m365_task/users" "$owner"
expect 200
body_has '.data[] | select(.id == "road-ann") | .enabled == true' || fail "road-ann is not enabled: $last"

# m365_backed_up N: road-ann's backup reads successful with N versions.
m365_backed_up() {
  call GET "$m365/tasks/$m365_task/users" "$owner"
  [[ "$code" == 200 ]] || return 1
  body_has '.data[] | select(.id == "road-ann") | .status == "failed"' && fail "road-ann's backup failed: $last"
  body_has '.data[] | select(.id == "road-ann") | .status == "successful" and .lastBackup != null' || return 1
  call GET "$m365/users/road-ann/versions" "$owner"
  [[ "$code" == 200 ]] && body_has --argjson n "$1" '(.versions | length) == $n'
}

step "r. ed may not run the task (POST /api/v2/m365-backup/tasks/:taskId/run-backup as ed)"
call POST "$m365/tasks/$m365_task/run-backup" "$editor"
expect 403

step "r. the task run now, road-ann backed up once (POST .../run-backup, GET .../users, /users/road-ann/versions)"
call POST "$m365/tasks/$m365_task/run-backup" "$owner"
expect 204
until_ok 60 "road-ann's first backup" m365_backed_up 1
body_has --arg t "$m365_task" '.status == "ok" and .versions[0].version == "1" and .versions[0].taskId == $t
  and .versions[0].taskName == "road m365"' || fail "unexpected versions: $last"
call GET "$m365/tasks/$m365_task/users" "$owner"
body_has '.data[] | select(.id == "road-ann") | .backupItemCount >= 3' || fail "fewer than three items backed up: $last"

step "r. version 1 lists docs and notes.txt (GET .../users/road-ann/onedrive, .../versions/1/files)"
call GET "$m365_ann" "$owner"
expect 200
body_has '.displayName == "Ann Road" and [.versions[].version] == ["1"]' || fail "unexpected OneDrive info: $last"
call GET "$m365_ann/versions/1/files" "$owner"
expect 200
body_has '[.files[].name] == ["docs", "notes.txt"]' || fail "not docs and notes.txt: $last"
body_has '.files[] | select(.name == "notes.txt") | .size == 5 and .isFile == true' || fail "notes.txt is not 5 bytes: $last"

step "r. notes.txt changed and report.txt added at the stand-in (ctl msgraph post .../items/:id/change, .../items)"
out=$(ctl msgraph post "/tenants/road-tenant/drives/drive-road-ann/items/$m365_notes/change" '{"size":300,"seed":3}' 2>&1) \
  || fail "ctl msgraph change answered $?: $out"
out=$(ctl msgraph post /tenants/road-tenant/drives/drive-road-ann/items '{"name":"report.txt","content":"new report"}' 2>&1) \
  || fail "ctl msgraph post the item answered $?: $out"
m365_report=$(jq -r '.id // empty' <<<"$out")
[[ -n "$m365_report" ]] || fail "no id for report.txt: $(head -c 600 <<<"$out")"

step "r. the task run again, a second version (POST .../run-backup, GET /users/road-ann/versions)"
call POST "$m365/tasks/$m365_task/run-backup" "$owner" -H 'Content-Type: application/json' --data '{"userIds": ["road-ann"]}'
expect 204
until_ok 60 "road-ann's second backup" m365_backed_up 2
body_has '[.versions[].version] | sort == ["1", "2"]' || fail "not versions 1 and 2: $last"

step "r. version 2 lists report.txt and the changed notes.txt (GET .../onedrive/versions/2/files, .../files/:itemId)"
call GET "$m365_ann/versions/2/files" "$owner"
expect 200
body_has '[.files[].name] == ["docs", "notes.txt", "report.txt"]' || fail "not docs, notes.txt and report.txt: $last"
body_has '.files[] | select(.name == "notes.txt") | .size == 300' || fail "notes.txt is not the changed 300 bytes: $last"
call GET "$m365_ann/versions/2/files/$m365_report" "$owner"
expect 200
body_has '.fullpath == "/report.txt" and .size == 10 and .isFile == true' || fail "unexpected report.txt: $last"

step "r. version 1 is unchanged (GET .../onedrive/versions/1/files)"
call GET "$m365_ann/versions/1/files" "$owner"
expect 200
body_has '[.files[].name] == ["docs", "notes.txt"]' || fail "version 1 changed: $last"
body_has '.files[] | select(.name == "notes.txt") | .size == 5' || fail "version 1's notes.txt changed: $last"

# --- r. a backed-up file downloaded and previewed ---------------------------
# Needs: $owner, $m365_ann and $m365_report (report.txt in version 2).
step "r. report.txt downloaded with a range (GET .../onedrive/versions/2/files/:itemId/content, Range: bytes=4-9)"
call GET "$m365_ann/versions/2/files/$m365_report/content" "$owner" -H 'Range: bytes=4-9'
expect 206
[[ "$(cat "$work/body")" == "report" ]] || fail "not the bytes 4-9 of report.txt: $last"
[[ "$(header Content-Range)" == "bytes 4-9/10" ]] || fail "unexpected Content-Range: $(header Content-Range)"
[[ "$(header Content-Disposition)" == "attachment; filename*=utf-8''report.txt" ]] \
  || fail "unexpected Content-Disposition: $(header Content-Disposition)"
[[ "$(header X-Content-Type-Options)" == "nosniff" ]] || fail "no nosniff on the download: $last"
call GET "$m365_ann/versions/2/files/$m365_report/content" "$owner" -H 'Range: bytes=2000-'
expect 416

step "r. report.txt previewed as text in a sandbox (GET .../onedrive/versions/2/files/:itemId/preview)"
call GET "$m365_ann/versions/2/files/$m365_report/preview" "$owner"
expect 200
[[ "$(cat "$work/body")" == "new report" ]] || fail "not the content of report.txt: $last"
[[ "$(header Content-Security-Policy)" == "sandbox" && "$(header X-Content-Type-Options)" == "nosniff" ]] \
  || fail "the preview lacks its safety headers: $(tr -d '\r' <"$work/headers" | tr '\n' ' ')"

# --- r. thumbnails and streaming of a backed-up file -----------------------
# Needs: $owner, $m365_ann and $m365_report. A text file has neither.
step "r. a text file has no thumbnail (GET .../onedrive/versions/2/files/:itemId/thumbnail)"
call GET "$m365_ann/versions/2/files/$m365_report/thumbnail" "$owner"
expect 404
body_has '.err.msg == "thumbnail not available"' || fail "unexpected answer: $last"

step "r. streaming media before its manifest is not ready (GET .../files/:itemId/streaming/media.mp4)"
call GET "$m365_ann/versions/2/files/$m365_report/streaming/media.mp4" "$owner"
expect 404
body_has '.err.msg == "streaming media not ready, request manifest first"' || fail "unexpected answer: $last"

# --- r. a zip archive of a backup ---------------------------------------------
# A whole-drive zip of road-ann's version 2, built in the background,
# followed by its status, downloaded, tested with unzip and deleted.
# Needs: $owner, $m365 and $m365_ann.
step "r. a tar archive is refused (POST .../onedrive/versions/2/archives)"
call POST "$m365_ann/versions/2/archives" "$owner" -H 'Content-Type: application/json' \
  --data '{"archiveRoot": true, "algo": "tar"}'
expect 400
body_has ".err.msg == \"unsupported algo, only 'zip' is supported\"" || fail "unexpected answer: $last"

step "r. a name with a path is refused (POST .../onedrive/versions/2/archives)"
call POST "$m365_ann/versions/2/archives" "$owner" -H 'Content-Type: application/json' \
  --data '{"archiveRoot": true, "algo": "zip", "archiveName": "../../x"}'
expect 400
body_has '.err.msg == "invalid archive name"' || fail "unexpected answer: $last"

step "r. a whole-drive archive of version 2 starts (POST .../onedrive/versions/2/archives)"
call POST "$m365_ann/versions/2/archives" "$owner" -H 'Content-Type: application/json' \
  --data '{"archiveRoot": true, "algo": "zip"}'
expect 202
m365_archive=$(json '.archiveId // empty')
[[ "$m365_archive" =~ ^[0-9a-f-]{36}$ ]] || fail "no archive id: $last"

step "r. the archive completes (GET /api/v2/m365-backup/archives/:archiveId)"
m365_archive_done() {
  call GET "$m365/archives/$m365_archive" "$owner"
  [[ "$code" == 200 ]] || return 1
  body_has '.status == "failed"' && fail "the archive failed: $last"
  body_has '.status == "completed" and .progress == 1'
}
until_ok 60 "the archive completed" m365_archive_done

step "r. the archive downloads and tests whole (GET /api/v2/m365-backup/archives/:archiveId/download)"
call GET "$m365/archives/$m365_archive/download" "$owner"
expect 200
[[ "$(header Content-Type)" == "application/zip" ]] || fail "not a zip: $(header Content-Type)"
[[ "$(header Content-Disposition)" == "attachment; filename*=utf-8''OneDrive_Backup_v2.zip" ]] \
  || fail "unexpected disposition: $(header Content-Disposition)"
cp "$work/body" "$work/m365.zip"
out=$(unzip -tq "$work/m365.zip" 2>&1) || fail "unzip -t failed: $out"
entries=$(unzip -Z1 "$work/m365.zip" | grep -v '/$' | sort | tr '\n' ' ')
[[ "$entries" == "root/docs/plan.txt root/notes.txt root/report.txt " ]] || fail "unexpected entries: $entries"
[[ "$(unzip -p "$work/m365.zip" root/report.txt)" == "new report" ]] || fail "report.txt differs in the zip"

step "r. the archive deleted (DELETE /api/v2/m365-backup/archives/:archiveId)"
call DELETE "$m365/archives/$m365_archive" "$owner"
expect 204
call GET "$m365/archives/$m365_archive" "$owner"
expect 404
body_has '.err.msg == "archive not found"' || fail "unexpected answer: $last"

# --- r. protection locks of the task's backups --------------------------------
# Needs: $owner, $editor, $m365, $m365_task and the two backups of road-ann.
step "r. ed may not lock the task's backups (POST /api/v2/m365-backup/tasks/:taskId/protection/locks as ed)"
m365_lock_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
call POST "$m365/tasks/$m365_task/protection/locks" "$editor" -H 'Content-Type: application/json' \
  --data "{\"time\": \"$m365_lock_time\"}"
expect 403

step "r. a protection lock now, created twice, listed once (POST, GET .../protection/locks)"
for _ in 1 2; do
  call POST "$m365/tasks/$m365_task/protection/locks" "$owner" -H 'Content-Type: application/json' \
    --data "{\"time\": \"$m365_lock_time\"}"
  expect 204
done
call GET "$m365/tasks/$m365_task/protection/locks" "$owner"
expect 200
body_has '(.locks | length) == 1 and .locks[0].protectedUserCount == 1' || fail "not one lock protecting road-ann: $last"
m365_lock=$(json '.locks[0].id')
call GET "$m365/tasks/$m365_task/protection/preview?time=$m365_lock_time" "$owner"
expect 200
body_has '.protectedUserCount == 1' || fail "unexpected preview: $last"
call POST "$m365/tasks/$m365_task/protection/locks" "$owner" -H 'Content-Type: application/json' --data '{"time": "soon"}'
expect 400
body_has '.err.msg == "invalid request body"' || fail "unexpected answer: $last"

step "r. the time line holds both backups and the lock (GET .../protection/time-points)"
call GET "$m365/tasks/$m365_task/protection/time-points" "$owner"
expect 200
body_has --arg l "$m365_lock" '.intervalDurationSeconds == 10800 and ([.timePoints[].backupCount] | add) == 2
  and ([.timePoints[] | select(.lockId == $l)] | length) == 1' || fail "unexpected time line: $last"
call GET "$m365/tasks/$m365_task/protection/time-points?intervalSeconds=7000" "$owner"
expect 400
body_has '.err.msg == "intervalSeconds must divide evenly into 86400 (24 hours)"' || fail "unexpected answer: $last"

step "r. the lock deleted (DELETE .../protection/locks/:lockId)"
call DELETE "$m365/tasks/$m365_task/protection/locks/$m365_lock" "$owner"
expect 204
call GET "$m365/tasks/$m365_task/protection/locks" "$owner"
expect 200
body_has '.locks == []' || fail "the lock is still there: $last"

# --- r. OneDrive restorations -------------------------------------------------
# Needs: $owner, $editor, $m365, $m365_task and $m365_notes (notes.txt, now 300
# bytes at the stand-in). Restores notes.txt of version 1 (the 5 bytes "hello").
m365_restorations="$m365/tasks/$m365_task/onedrive/restorations"
m365_restore_body() { # conflictResolution restorePath
  jq -cn --arg id "$m365_notes" --arg c "$1" --arg p "$2" \
    '{sourceEmail: "ann@road.example", targetEmail: "ann@road.example", version: "1", itemIds: [$id]}
     + (if $c != "" then {conflictResolution: $c} else {} end) + (if $p != "" then {restorePath: $p} else {} end)'
}
m365_restoration_ended() { # id status
  call GET "$m365_restorations?ids=$1" "$owner"
  [[ "$code" == 200 ]] && body_has --arg s "$2" '.[0].status == $s'
}

step "r. ed may not restore (POST .../onedrive/restorations as ed)"
call POST "$m365_restorations" "$editor" -H 'Content-Type: application/json' --data "$(m365_restore_body skip "")"
expect 403

step "r. a restore path with a slash is refused (POST .../onedrive/restorations)"
call POST "$m365_restorations" "$owner" -H 'Content-Type: application/json' --data "$(m365_restore_body "" "a/b")"
expect 400
body_has '.err.msg == "invalid restore path"' || fail "unexpected answer: $last"

step "r. notes.txt of version 1 restored with skip leaves the newer file (POST .../onedrive/restorations)"
call POST "$m365_restorations" "$owner" -H 'Content-Type: application/json' --data "$(m365_restore_body skip "")"
expect 201
m365_skip=$(json '.id // empty')
[[ -n "$m365_skip" ]] || fail "no restoration id: $last"
until_ok 60 "the skip restoration" m365_restoration_ended "$m365_skip" succeeded
body_has '.[0].progress.processedItems == 1 and .[0].progress.failedItems == 0' || fail "unexpected progress: $last"
out=$(ctl msgraph get "/tenants/road-tenant/drives/drive-road-ann/items/$m365_notes/content" 2>&1) \
  || fail "ctl msgraph get the content answered $?: $out"
jq -e '.size == 300 and (.replaced | length) == 0' <<<"$out" >/dev/null || fail "skip changed notes.txt: $out"

step "r. the same with overwrite puts the 5 bytes back (POST .../onedrive/restorations)"
call POST "$m365_restorations" "$owner" -H 'Content-Type: application/json' --data "$(m365_restore_body overwrite "")"
expect 201
m365_over=$(json '.id // empty')
until_ok 60 "the overwrite restoration" m365_restoration_ended "$m365_over" succeeded
out=$(ctl msgraph get "/tenants/road-tenant/drives/drive-road-ann/items/$m365_notes/content" 2>&1) \
  || fail "ctl msgraph get the content answered $?: $out"
jq -e '.size == 5 and (.replaced | length) == 1 and .replaced[0].size == 300' <<<"$out" >/dev/null \
  || fail "overwrite did not replace notes.txt: $out"

step "r. into the folder Restored (POST .../onedrive/restorations with restorePath)"
call POST "$m365_restorations" "$owner" -H 'Content-Type: application/json' --data "$(m365_restore_body "" Restored)"
expect 201
m365_custom=$(json '.id // empty')
until_ok 60 "the restoration into Restored" m365_restoration_ended "$m365_custom" succeeded

step "r. the list shows all three with their scope, newest first (GET .../onedrive/restorations?includeScope=true)"
call GET "$m365_restorations?includeScope=true" "$owner"
expect 200
body_has --arg a "$m365_custom" --arg c "$m365_skip" '[.[].id][0] == $a and [.[].id][2] == $c
  and all(.[]; .scope.type == "single-item" and .scope.fileName == "notes.txt" and .target.email == "ann@road.example")' \
  || fail "unexpected list: $last"

step "r. a finished restoration cannot be cancelled; without failures it has no error log"
call PATCH "$m365_restorations/$m365_skip" "$owner"
expect 400
body_has '.err.msg == "restoration cannot be cancelled"' || fail "unexpected answer: $last"
call GET "$m365_restorations/$m365_skip/errors" "$owner"
expect 404
body_has '.err.msg == "no error file available"' || fail "unexpected answer: $last"

# --- r. the tenant's users across tasks, their change feed, the console restore
# Needs: $owner, $editor, $m365, $m365_tenant and $m365_task with road-ann
# backed up twice.
m365_users="$m365/tenants/$m365_tenant/users"

step "r. ed may not list the tenant's users (GET /api/v2/m365-backup/tenants/:tenantID/users as ed)"
call GET "$m365_users" "$editor"
expect 403

step "r. road-ann's backup in the task (GET /api/v2/m365-backup/tenants/:tenantID/users?taskId=...&taskAssignment=assigned)"
call GET "$m365_users?taskId=$m365_task&taskAssignment=assigned" "$owner"
expect 200
body_has --arg t "$m365_task" '.count >= 1 and (.deltaToken | not) and ([.users[] | select(.id == "road-ann")
  | .tasks[] | select(.id == $t) | .backupStatus | .status == "success" and .backupItemCount >= 3
  and .enabled == true] | length == 1)' || fail "road-ann's backup is not listed: $last"

step "r. a bad order and a bad page are refused (GET .../users?orderBy=size, ?limit=abc)"
call GET "$m365_users?orderBy=size" "$owner"
expect 400
body_has '.err.msg == "invalid orderBy"' || fail "unexpected refusal: $last"
call GET "$m365_users?limit=abc" "$owner"
expect 400
body_has '.err.msg == "invalid query parameters"' || fail "unexpected refusal: $last"

step "r. a change feed starts and has nothing new (GET .../users?delta=true, ?deltaToken=...)"
call GET "$m365_users?delta=true" "$owner"
expect 200
m365_token=$(json '.deltaToken // empty')
[[ -n "$m365_token" ]] || fail "no delta token: $last"
call GET "$m365_users?deltaToken=$m365_token" "$owner"
expect 200
body_has '.users == [] and (.deltaToken | type) == "string" and (has("count") | not)' || fail "unexpected feed: $last"
call GET "$m365_users?deltaToken=$m365_token&deltaWait=5s" "$owner"
expect 400
body_has '.err.msg == "invalid deltaWait parameter"' || fail "unexpected refusal: $last"
call GET "$m365_users?deltaToken=not-a-token" "$owner"
expect 400
body_has '.err.msg == "invalid deltaToken"' || fail "unexpected refusal: $last"

step "r. the console-restore rebuild keeps the task and its two versions (POST /api/v2/m365-backup/debug/console-restore)"
# The rebuild skips a pool whose volume database is still locked after step
# j.'s unmount hook, so it is asked for once the 30 s have passed.
m365_lock_left=$((pool_unmounted + 31 - SECONDS))
((m365_lock_left <= 0)) || sleep "$m365_lock_left"
call POST "$m365/debug/console-restore" "$owner"
expect 204
call GET "$m365/users/road-ann/versions" "$owner"
expect 200
body_has '[.versions[].version] | sort == ["1", "2"]' || fail "not versions 1 and 2 after the rebuild: $last"
call GET "$m365/tasks/$m365_task" "$owner"
expect 200
body_has '.name == "road m365"' || fail "the task changed: $last"

# --- r. task encryption ---------------------------------------------------------
# Needs: $owner, $m365, $m365_task and $m365_ann with road-ann backed up twice,
# and the task's pool without a password (every pool counts as unlocked).
step "r. a batch without tasks is refused (POST /api/v2/m365-backup/tasks/encryption)"
call POST "$m365/tasks/encryption" "$owner" -H 'Content-Type: application/json' --data '{"tasks": []}'
expect 400
body_has '.err.msg == "invalid request body"' || fail "unexpected refusal: $last"

step "r. one task of two missing: 207 (POST /api/v2/m365-backup/tasks/encryption)"
m365_missing=00000000-0000-4000-8000-000000000001
call POST "$m365/tasks/encryption" "$owner" -H 'Content-Type: application/json' --data \
  "$(jq -nc --arg a "$m365_task" --arg b "$m365_missing" \
    '{tasks: [{taskId: $a, encryptionEnabled: false}, {taskId: $b, encryptionEnabled: true}]}')"
expect 207
body_has --arg b "$m365_missing" '.message == "Partially started: 1 succeeded, 1 failed"
  and (.results[1] == {taskId: $b, success: false, error: "task not found"})' || fail "unexpected answer: $last"

step "r. the task encrypted (PATCH /api/v2/m365-backup/tasks/:taskId, GET until its migration completed)"
call PATCH "$m365/tasks/$m365_task" "$owner" -H 'Content-Type: application/json' --data '{"encryptionEnabled": true}'
expect 200
m365_migrated() {
  call GET "$m365/tasks/$m365_task" "$owner"
  [[ "$code" == 200 ]] && body_has --arg t "$1" '.encryptionMigrationState.status == "completed"
    and .encryptionMigrationState.targetState == $t and .encryptionMigrationState.progress == 1'
}
until_ok 60 "the task's encryption" m365_migrated encrypt
body_has '.encryptionEnabled == true and .encryptionLocked == false' || fail "not encrypted: $last"

step "r. version 2 still reads encrypted (GET .../onedrive/versions/2/files)"
call GET "$m365_ann/versions/2/files" "$owner"
expect 200
body_has '[.files[].name] == ["docs", "notes.txt", "report.txt"]' || fail "version 2 unreadable after encryption: $last"

step "r. the task decrypted again (POST /api/v2/m365-backup/tasks/encryption)"
call POST "$m365/tasks/encryption" "$owner" -H 'Content-Type: application/json' --data \
  "$(jq -nc --arg a "$m365_task" '{tasks: [{taskId: $a, encryptionEnabled: false}]}')"
expect 200
body_has '.message == "Successfully started encryption update for 1 tasks"' || fail "unexpected answer: $last"
until_ok 60 "the task's decryption" m365_migrated decrypt
body_has '.encryptionEnabled == false' || fail "still encrypted: $last"

# --- r. the cloud storage routes and the cloud copy of the task's backups ------
# Needs: $internal, $owner, $editor, $m365, $m365_task, $pool, road-ann backed
# up twice. With the family cloud storage in the run's configuration
# ("ncs"."apiBaseUrl" naming the account API stand-in, whose credentials name
# the run's S3 front) the task's next backup is copied to the cloud and the
# routes answer from it; without it the cloud copy is not wired, its steps are
# skipped, and the routes that need the cloud answer 503 "cloud storage not
# configured". The copy makes a third version, so it comes after the steps
# that count versions.
if jq -e '(.ncs.apiBaseUrl // "") != ""' "${SUNDREL_SANDBOX:?}/state/sundrel/config.json" >/dev/null 2>&1; then
  m365_cloud=1
else
  m365_cloud=0
fi

step "r. ed may not read the cloud storage state (GET /api/v2/norvi-cloud-storage/:userId/info as ed)"
call GET "$internal/v2/norvi-cloud-storage/any/info" "$editor"
expect 403

if ((m365_cloud == 1)); then
  step "r. the cloud storage is subscribed, with its plan and usage (GET /api/v2/norvi-cloud-storage/:userId/info)"
  call GET "$internal/v2/norvi-cloud-storage/any/info" "$owner"
  expect 200
  # The account API stand-in's own subscription, settings and usage.
  body_has '.status == "subscribed" and .retentionPlan == {type: "standard", keepCount: 30}
    and .usage == {used: 2048, capacity: 1099511627776}' || fail "unexpected answer: $last"
else
  step "r. without a cloud client the cloud storage is unreachable (GET /api/v2/norvi-cloud-storage/:userId/info)"
  call GET "$internal/v2/norvi-cloud-storage/any/info" "$owner"
  expect 200
  body_has '. == {status: "unreachable"}' || fail "unexpected answer: $last"
fi

if ((m365_cloud == 1)); then
  step "r. the cloud copy switched on (PATCH /api/v2/m365-backup/tasks/:taskId {ncsBackupEnabled: true})"
  call PATCH "$m365/tasks/$m365_task" "$owner" -H 'Content-Type: application/json' --data '{"ncsBackupEnabled": true}'
  expect 200
  body_has '.ncsBackupEnabled == true' || fail "the cloud copy is still off: $last"

  step "r. a third backup is copied to the cloud (POST .../run-backup, GET .../tasks/:taskId?expand=ncsBackupStatusCount)"
  call POST "$m365/tasks/$m365_task/run-backup" "$owner"
  expect 204
  until_ok 60 "road-ann's third backup" m365_backed_up 3
  m365_cloud_copied() {
    call GET "$m365/tasks/$m365_task?expand=ncsBackupStatusCount" "$owner"
    [[ "$code" == 200 ]] || return 1
    body_has '.ncsBackupStatusCount.failed // {} | length > 0' && fail "the cloud copy failed: $last"
    # A count of naught is left out of the answer.
    body_has '.ncsBackupStatusCount.success == 1 and (.ncsBackupStatusCount.inProgress // 0) == 0'
  }
  until_ok 120 "road-ann's cloud copy" m365_cloud_copied

  step "r. every object the copy stored carries the credentials' encryption and metadata (the S3 front's request log)"
  # Where the run's S3 front listens (scripts/run-inside.sh).
  s3front=$(jq -r '.url' "$SUNDREL_SANDBOX/run/s3front.json")
  call GET "$s3front/_front/log" ""
  expect 200
  # Objects are stored by PUT or begun as multi-part uploads; the parts and
  # the bucket's creation carry no object headers.
  body_has '[.[] | select(.key != "" and (.query | test("partNumber=") | not)
      and (.method == "PUT" or (.method == "POST" and (.query | test("^uploads")))))]
    | length > 0 and all(.encryption["x-amz-server-side-encryption"] == "AES256" and .metadata["console-class"] == "standard")' \
    || fail "an object was stored otherwise: $(json -c '[.[] | select(.method != "GET" and .method != "HEAD")]' | head -c 1500)"

  step "r. the task is importable from the cloud once its description is there (GET /api/v2/m365-backup/cloud-tasks)"
  m365_cloud_listed() {
    call GET "$m365/cloud-tasks" "$owner"
    [[ "$code" == 200 ]] || fail "unexpected answer: $last"
    body_has --arg t "$m365_task" --arg tenant "$m365_tenant" \
      '[.tasks[] | select(.cloudTaskId == $t)] | length == 1 and .[0].name == "road m365" and .[0].tenantId == $tenant'
  }
  until_ok 60 "the task in the cloud's listing" m365_cloud_listed

  step "r. the task that is here is not imported again (POST .../tasks/import)"
  call POST "$m365/tasks/import" "$owner" -H 'Content-Type: application/json' \
    --data "$(jq -nc --arg t "$m365_task" --arg p "$pool" '{cloudTaskId: $t, storagePoolId: $p}')"
  expect 409
  body_has '.err.msg == "task already imported"' || fail "unexpected answer: $last"

  step "r. the copied version is offered for a cloud restore (GET .../protection/ncs-versions)"
  call GET "$m365/tasks/$m365_task/protection/ncs-versions" "$owner"
  expect 200
  body_has '.versions | length == 1 and .[0].version == "3" and (.[0].createdAt | type) == "string"' \
    || fail "unexpected answer: $last"
else
  step "r. no importable cloud tasks without the cloud (GET /api/v2/m365-backup/cloud-tasks)"
  call GET "$m365/cloud-tasks" "$owner"
  expect 503
  body_has '.err.msg == "cloud storage not configured"' || fail "unexpected answer: $last"

  step "r. no cloud versions without the cloud (GET .../protection/ncs-versions)"
  call GET "$m365/tasks/$m365_task/protection/ncs-versions" "$owner"
  expect 503
  body_has '.err.msg == "cloud storage not configured"' || fail "unexpected answer: $last"
fi

step "r. an import of a text that is no task id is refused (POST .../tasks/import)"
call POST "$m365/tasks/import" "$owner" -H 'Content-Type: application/json' \
  --data '{"cloudTaskId": "../x", "storagePoolId": ""}'
expect 400
body_has '.err.msg == "invalid request body"' || fail "unexpected answer: $last"

step "r. a restore version that is no number is refused (POST .../protection/ncs-versions)"
call POST "$m365/tasks/$m365_task/protection/ncs-versions" "$owner" -H 'Content-Type: application/json' \
  --data '{"version": "12a"}'
expect 400
body_has '.err.msg == "invalid version format"' || fail "unexpected answer: $last"

step "r. no cloud restore to cancel (DELETE .../protection/ncs-versions)"
call DELETE "$m365/tasks/$m365_task/protection/ncs-versions" "$owner"
if ((m365_cloud == 0)); then
  expect 503
  body_has '.err.msg == "cloud storage not configured"' || fail "unexpected answer: $last"
else
  expect 404
  body_has '.err.msg == "no active cloud restore for this task"' || fail "unexpected answer: $last"
fi

step "r. the task deleted (DELETE /api/v2/m365-backup/tasks/:taskId)"
# The pool's volume database stays locked for a while after step j.'s
# unmount hook; until then the deletion is refused and nothing is deleted.
m365_task_deleted() {
  call DELETE "$m365/tasks/$m365_task" "$owner"
  [[ "$code" == 204 ]]
}
until_ok 60 "the task deleted" m365_task_deleted
call GET "$m365/tasks/$m365_task" "$owner"
expect 404

# --- s. the system routes -----------------------------------------------------

# Each family's steps, in the shell of this road (its users, pool, drive and
# helpers).
# The framework routes come late: their restore re-provisions the pools, so
# only parts that need no drive of their own follow them.
for part in service_settings system_info system_stats system_logs system_hardware \
  users_accounts group_roles uploads_resume caller_errors_files caller_errors_drives caller_errors_more \
  caller_errors_unknown_ids \
  share_links_files cloud_destinations \
  companion_programs framework_routes instant_support analytics; do
  # shellcheck source=/dev/null
  source "$root/scripts/road/$part.sh"
done

done_road
