#!/usr/bin/env bash
# Runs inside the sandbox made by scripts/run.sh: starts the stand-ins and
# sundrel with a generated configuration, prints how to reach them, and on
# SIGTERM (or SIGINT) stops sundrel first and the stand-ins after it.
# Exit status: 0 when a stop came after sundrel was up; 128 + the signal's
# number when it came before; otherwise non-zero, since sundrel did not
# start or ended on its own.
set -euo pipefail
: "${SUNDREL_SANDBOX:?run through scripts/run.sh}"
build=${SUNDREL_BUILD_DIR:?}
src=${SUNDREL_SOURCE_ROOT:?}
handoff=${SUNDREL_RUN_HANDOFF:?}
logs=${SUNDREL_RUN_LOGS:?}

work="$SUNDREL_SANDBOX/state/sundrel"
run_dir="$SUNDREL_SANDBOX/run"
zdc_socket="$run_dir/zdcd.sock"

# The terminal may be gone (closed window): messages then go to the run's
# log only, and a failed write never cuts the stop short.
say() {
  printf '%s\n' "$*" >>"$logs/run.log" 2>/dev/null || true
  printf '%s\n' "$*" 2>/dev/null || true
}

# The run is the process namespace whose first process is this script
# (sundrel-sandbox run): processes outside reach it by the pid the sandbox
# names, its own pids are the namespace's.
join_pid=${SUNDREL_SANDBOX_JOIN_PID:-$$}

pids=()
pgdir=""
up=0
# leftovers: sets `left` to the processes of the run's namespace that have not
# ended, this script aside; false when there are none. It starts no process
# of its own, which it would count.
leftovers() {
  left=()
  local d line comm
  for d in /proc/[0-9]*; do
    [[ "${d#/proc/}" != 1 ]] || continue
    read -r line 2>/dev/null <"$d/stat" || continue
    line=${line##*) }
    [[ "${line%% *}" != Z ]] || continue
    read -r comm 2>/dev/null <"$d/comm" || comm="?"
    left+=("$comm (${d#/proc/})")
  done
  ((${#left[@]} > 0))
}
# end_the_rest: what the started processes left behind (a FUSE daemon in a
# session of its own, a helper of smbd) gets a moment to end after its
# parent, then SIGTERM, then SIGKILL; the stop waits until nothing of the run
# is left. Only the first process of the run's own namespace may do so: a
# kill of every process elsewhere would reach the machine's.
end_the_rest() {
  (($$ == 1)) || return 0
  local sig
  for sig in "" TERM KILL; do
    if [[ -n "$sig" ]]; then kill -s "$sig" -1 2>/dev/null || true; fi
    # 2 s for a process to follow its parent, 10 s after each signal.
    for _ in $(seq 1 $([[ -z "$sig" ]] && echo 20 || echo 100)); do
      leftovers || return 0
      sleep 0.1
    done
    case $sig in
      "") printf '%s\n' "run.sh: SIGTERM to what outlived its parent: ${left[*]}" >>"$logs/run.log" 2>/dev/null || true ;;
      TERM) say "run.sh: still running 10 s after SIGTERM, killed: ${left[*]}" ;;
      KILL) say "run.sh: still running after SIGKILL: ${left[*]}" ;;
    esac
  done
}
# stop_all STATUS: stops everything started here and ends with STATUS.
stop_all() {
  local status=$1
  trap '' TERM INT HUP
  trap - ERR
  if [[ -n "${sundrel_pid:-}" ]]; then
    kill -TERM "$sundrel_pid" 2>/dev/null || true
    wait "$sundrel_pid" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # A child started just before the signal, whose pid was not recorded yet.
  for p in $(jobs -p); do
    kill -TERM "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [[ -n "$pgdir" ]]; then
    cp "$pgdir/server.log" "$logs/postgresql.log" 2>/dev/null || true
    bash "$src/scripts/pg.sh" stop "$pgdir" >/dev/null 2>&1 || true
  fi
  end_the_rest
  say "run.sh: everything stopped; the logs stay in $logs"
  exit "$status"
}
on_signal() {
  if ((up)); then stop_all 0; fi
  stop_all $((128 + $(kill -l "$1")))
}
for sig in TERM INT HUP; do trap "on_signal $sig" "$sig"; done
# A step that fails stops what was started instead of leaving it behind.
trap 'say "run.sh: a step of the run failed (scripts/run-inside.sh line $LINENO)"; stop_all 1' ERR
echo "$join_pid" >"$handoff/inside.pid"

mkdir -p "$work" "$logs/sundrel"

# A throwaway PostgreSQL in the sandbox's own network, below /tmp so that
# its server user can reach the folder.
pgdir=$(mktemp -d /tmp/sundrel-run-pg.XXXXXX)
eval "$(bash "$src/scripts/pg.sh" start "$pgdir" 2>"$logs/postgresql-start.log" </dev/null)" || {
  say "run.sh: PostgreSQL did not start; see $logs/postgresql-start.log"
  stop_all 1
}
# The database's address and password go to the configuration step alone
# (and through its file to sundrel), not into the environment of every
# process the run starts.
pg_vars=(SUNDREL_TEST_PG_HOST SUNDREL_TEST_PG_PORT SUNDREL_TEST_PG_SOCKET_DIR SUNDREL_TEST_PG_USER
  SUNDREL_TEST_PG_PASSWORD SUNDREL_TEST_PG_DB)
export -n "${pg_vars[@]}"

# The stand-ins of the console's services, all hosted by platformd, which
# writes where they listen to run/endpoints.json.
rm -f "$run_dir/endpoints.json"
# The rclone daemon of the remote backup, when rclone and socat are installed.
platformd_args=()
if command -v rclone >/dev/null && command -v socat >/dev/null; then platformd_args+=(--rclone); fi
# Remote rsync servers on 127.0.0.2 for the pulls, when the tools are installed.
if command -v rsync >/dev/null && command -v sshpass >/dev/null && [[ -x /usr/sbin/sshd ]]; then
  platformd_args+=(--rsync-sources)
fi
# The console's SMB server for real (smbd inside the sandbox, on the shares
# the configuration daemon writes), so that SMB sessions reach the program.
if [[ -x /usr/sbin/smbd ]] && command -v smbclient >/dev/null; then platformd_args+=(--real-smb); fi
# A console on the ZFS backend: its drives are datasets, and a mounted
# dataset's folder belongs to the account it was made for (the sandbox holds
# the console's drive account), so that only a locked one shows 0:0.
if [[ "${SUNDREL_FORCE_ZFS:-}" == 1 ]]; then platformd_args+=(--zfs-datasets); fi
# await_start NAME WHAT LOG COMMAND...: waits up to 30 s for COMMAND to
# succeed (NAME, the process started last, has reported WHAT); a process that
# ended or did not report stops the run.
await_start() {
  local name=$1 what=$2 log=$3
  shift 3
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
      say "run.sh: $name did not start; see $log"
      stop_all 1
    fi
    sleep 0.1
  done
  say "run.sh: $name did not report $what within 30 s; see $log"
  stop_all 1
}
"$build/platform/daemon/platformd" --root "$SUNDREL_SANDBOX" "${platformd_args[@]}" >"$logs/platformd.log" 2>&1 &
pids+=($!)
await_start platformd "its endpoints" "$logs/platformd.log" test -s "$run_dir/endpoints.json"

# The console core reports a model whose port layout has the "eth0" it
# reports an address for (system id 25: one 2.5 GbE port, no optional
# hardware, as the stand-in's own model has none), so that invitations carry
# the console's address and host groups get a portal. The configuration
# sections of the stand-ins follow the model (the alarm e-mails' device
# type), so their endpoints are read again after it.
# SUNDREL_ISCSI=1: a console with the kernel target. The module tools list
# its modules, the target's configuration tree is the sandbox's stand-in
# below "/config" (the stand-in targetcli and configfs.sh work on it), and
# run-config.sh tells the program; the marker file run/iscsi tells the main
# road (scripts/main_road.sh) to walk the LUN and host-group routes.
endpoints="$run_dir/endpoints.json"
rm -f "$run_dir/iscsi"
control() {
  curl -sS -f --unix-socket "$run_dir/control.sock" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "http://platformd$2" 2>>"$logs/run.log"
}
control PATCH /ncore/info '{"hardware":{"sysid":25}}' >/dev/null || {
  say "run.sh: the console core stand-in's model could not be set"
  stop_all 1
}
endpoints="$work/endpoints-model.json"
mkdir -p "$work"
control GET /endpoints >"$endpoints" || {
  say "run.sh: the stand-ins' endpoints could not be read again"
  stop_all 1
}
if [[ "${SUNDREL_ISCSI:-0}" == 1 ]]; then
  control PUT /modules '{"modules":["target_core_mod","iscsi_target_mod","target_core_file"]}' >/dev/null || {
    say "run.sh: the kernel target's modules could not be set in the stand-in"
    stop_all 1
  }
  mkdir -p /config/target/core /config/target/iscsi
  echo 1 >"$run_dir/iscsi"
fi

# The family cloud storage: an S3 front (platform/s3front, on Node) keeps the
# objects below the sandbox's state, in the bucket "ncs-consoles", and the
# account API stand-in's credentials point at it before sundrel first asks
# for them. Only when platformd hosts that stand-in; SUNDREL_NCS_CLOUD=0
# leaves the cloud storage out (and run-config.sh its "ncs" section).
s3front=""
if [[ "${SUNDREL_NCS_CLOUD:-1}" != 0 ]] && jq -e '.services.ncscloud' "$run_dir/endpoints.json" >/dev/null; then
  mkdir -p "$SUNDREL_SANDBOX/state/s3front"
  node "$src/platform/s3front/s3front.mjs" --js-dir "$src/scripts/js" --data "$SUNDREL_SANDBOX/state/s3front" \
    >"$logs/s3front.log" 2>&1 </dev/null &
  pids+=($!)
  # Once it listens the front prints {"url": ..., "backend": ...}.
  front_url() {
    s3front=$(sed -n 's/^{"url":"\([^"]*\)".*/\1/p' "$logs/s3front.log" 2>/dev/null | head -n1)
    [[ -n "$s3front" ]]
  }
  await_start "the S3 front" "its address" "$logs/s3front.log" front_url
  # Where the front listens, for the tools of the run (its request log).
  jq -n --arg url "$s3front" '{url: $url, bucket: "ncs-consoles"}' >"$run_dir/s3front.json"
  # CreateBucket, signed with the front's default key; the declared payload
  # hash is that of the empty body.
  curl -sS -f -o /dev/null -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" --user test-key-id:test-secret-key \
    -H "x-amz-content-sha256: $(printf '' | sha256sum | cut -d' ' -f1)" "$s3front/ncs-consoles" \
    2>>"$logs/run.log" || {
    say "run.sh: the bucket ncs-consoles could not be made in the S3 front"
    stop_all 1
  }
  curl -sS -f -o /dev/null --unix-socket "$run_dir/control.sock" -X PUT -H 'Content-Type: application/json' \
    --data "$(jq -cn --arg e "$s3front" '{endpoint: $e, bucket: "ncs-consoles"}')" http://platformd/ncscloud/storage \
    2>>"$logs/run.log" || {
    say "run.sh: the account API stand-in's credentials could not be pointed at the S3 front"
    stop_all 1
  }
fi

# The list of blocked names, which a user of the run may edit: it is read on
# every request.
cp "$src/platform/sandbox/sundrel-blacklist" "$work/blacklist"
# The key that seals the Microsoft 365 tenants' credentials: a fresh random
# one for each run (base64 of 32 bytes), readable by its owner only.
m365_key="$work/m365_credential.key"
rm -f "$m365_key"
(umask 077 && head -c 32 /dev/urandom | base64 >"$m365_key")
export SUNDREL_M365_CREDENTIAL_KEY_FILE=$m365_key
pg_env=()
for v in "${pg_vars[@]}"; do pg_env+=("$v=${!v}"); done
env "${pg_env[@]}" bash "$src/scripts/run-config.sh" "$work/config.json" "$logs/sundrel" "$work/blacklist" "$endpoints" || {
  say "run.sh: the configuration could not be written"
  stop_all 1
}

"$build/cmd/sundrel/sundrel" --config "$work/config.json" &
sundrel_pid=$!

# A debug build on a loaded machine takes a while to migrate a new database.
for _ in $(seq 1 1200); do
  if grep -q "sundrel started" "$logs/sundrel/app.log" 2>/dev/null; then
    up=1
    break
  fi
  if ! kill -0 "$sundrel_pid" 2>/dev/null; then
    wait "$sundrel_pid" && rc=0 || rc=$?
    unset sundrel_pid
    say "run.sh: sundrel did not start (exit status $rc); see $logs/sundrel/app.log"
    stop_all 1
  fi
  sleep 0.1
done
if ((!up)); then
  say "run.sh: sundrel did not start within 120 s; see $logs/sundrel/app.log"
  stop_all 1
fi

# The alarm service delivers its actions to the program's internal server,
# as the console's own does.
"$build/platform/ctl/ctl" alarm callback "http://127.0.0.1:8800/api/v2/alarms/actions/notify" \
  >>"$logs/run.log" 2>&1 || say "run.sh: the alarm service's callback could not be set"

# Every command below is meant to be pasted as it is into another terminal;
# `j` carries this run's PATH so that its words need no second expansion.
j="nsenter -t $join_pid -m -n -p env SUNDREL_SANDBOX=$SUNDREL_SANDBOX PATH=$SUNDREL_SANDBOX/bin:$PATH"
ctl="$j $build/platform/ctl/ctl"
# README's helper for the walk's waits, as it stands there.
wait_for=$(sed -n '/^       wait_for() {$/,/^       }$/p' "$src/README.md" | sed 's/^   //')
usb='[{"disk_info":{"path":"/dev/sdu","vendor":"Acme","model":"Stick","serial":"S1"},"children":[{"path":"/dev/sdu1","uuid":"1A2B-3C4D","fstype":"vfat","mountpoint":"/usbvolume/1A2B-3C4D"}]}]'
cat <<EOM | tee -a "$logs/run.log"

sundrel is up in sandbox $SUNDREL_SANDBOX
From another terminal, first set these two (the sandbox's own loopback, and
the tool that drives the stand-in console):
  j='$j'
  ctl='$ctl'
Then, in order (README.md, "A first walk through the dev run", says more):
  users: an owner, who is also an administrator, and an ordinary user (each prints its id):
    owner=\$(\$ctl user add olga --role owner --password 'Olga-pass-2024')
    ed=\$(\$ctl user add ed --role user --password 'Ed-secret-2024')
  the waits' helper (README's), which gives up after the seconds given, saying what it waited for:
$wait_for
  two disks; once the program lists both, a RAID 1 pool of them (202; the owner's personal drive follows):
    \$ctl disk set 1 '{"device":"sda","serial":"S1","size":4398046511104,"rpm":7200}'
    \$ctl disk set 2 '{"device":"sdb","serial":"S2","size":4398046511104,"rpm":7200}'
    wait_for 60 "the disks of bays 1 and 2" '[.disks[]?.slotId] | index("1") and index("2")' \$j curl -s -H "X-UserId: \$owner" http://127.0.0.1:8800/api/v2/storage
    \$j curl -s -H "X-UserId: \$owner" -H 'Content-Type: application/json' -d '{"preferLevel":"raid1","raidGroups":[{"slotIds":["1","2"]}]}' http://127.0.0.1:8800/api/v2/storage/pools
    \$j curl -s -H "X-UserId: \$owner" http://127.0.0.1:8800/api/v2/storage
    wait_for 120 "the health check's ok" '.status == "ok"' \$j curl -s http://127.0.0.1:8443/public/api/v1/health
  the whole road (users, pool, shared drive, uploads, downloads, share link) as a script:
    bash $src/scripts/main_road.sh --log $logs/run.log
Logs of this run (kept after it ends): $logs
  sundrel/ (app.log, http.log, database.log, ...), platformd.log, postgresql.log$([[ -z "$s3front" ]] || echo ", s3front.log")
Configuration:  $work/config.json$([[ ! -e "$run_dir/iscsi" ]] || printf '\n%s' "iSCSI:          on (SUNDREL_ISCSI=1); the kernel target is the stand-in tree /config/target")
Blocked names:  $work/blacklist
Daemon socket:  $zdc_socket$(if [[ -n "$s3front" ]]; then
  printf '\n%s' "Family cloud storage: the account API stand-in (ctl endpoints: ncscloud) hands out the" \
    "  bucket ncs-consoles of the S3 front at $s3front ($run_dir/s3front.json; its request log:" \
    "  \$j curl -s $s3front/_front/log)"
fi)
More of the stand-in console:
    \$ctl user list
    \$ctl model get
    \$ctl clock advance 3600s
    \$ctl stream set console_status '{"state":"STATE_NOT_SETUP"}'
  a USB stick, as the external storage tool lists it:
    echo '$usb' >$SUNDREL_SANDBOX/state/extstorage.json
Ctrl-C stops everything.
EOM

wait "$sundrel_pid" && rc=0 || rc=$?
unset sundrel_pid
say "run.sh: sundrel ended on its own (exit status $rc); stopping the stand-ins"
stop_all $((rc == 0 ? 1 : rc))
