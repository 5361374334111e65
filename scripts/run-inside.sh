#!/usr/bin/env bash
# Runs inside the sandbox made by scripts/run.sh: starts the stand-ins and
# sundrel with a generated configuration, prints how to reach them, and on
# SIGTERM (or SIGINT) stops sundrel first and the stand-ins after it.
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

pids=()
pgdir=""
stop_all() {
  trap '' TERM INT HUP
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
  say "run.sh: everything stopped; the logs stay in $logs"
  exit 0
}
trap stop_all TERM INT HUP
echo $$ >"$handoff/inside.pid"

mkdir -p "$work" "$logs/sundrel"

# A throwaway PostgreSQL in the sandbox's own network, below /tmp so that
# its server user can reach the folder.
pgdir=$(mktemp -d /tmp/sundrel-run-pg.XXXXXX)
eval "$(bash "$src/scripts/pg.sh" start "$pgdir" 2>"$logs/postgresql-start.log" </dev/null)" || {
  say "run.sh: PostgreSQL did not start; see $logs/postgresql-start.log"
  stop_all
}

# The stand-ins of the console's services, all hosted by platformd, which
# writes where they listen to run/endpoints.json.
rm -f "$run_dir/endpoints.json"
"$build/platform/daemon/platformd" --root "$SUNDREL_SANDBOX" >"$logs/platformd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  if [[ -s "$run_dir/endpoints.json" ]]; then break; fi
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    say "run.sh: platformd did not start; see $logs/platformd.log"
    stop_all
  fi
  sleep 0.1
done

# The list of blocked names, which a user of the run may edit: it is read on
# every request.
cp "$src/platform/sandbox/sundrel-blacklist" "$work/blacklist"
bash "$src/scripts/run-config.sh" "$work/config.json" "$logs/sundrel" "$work/blacklist" "$run_dir/endpoints.json"

"$build/cmd/sundrel/sundrel" --config "$work/config.json" &
sundrel_pid=$!

for _ in $(seq 1 300); do
  if grep -q "sundrel started" "$logs/sundrel/app.log" 2>/dev/null; then break; fi
  if ! kill -0 "$sundrel_pid" 2>/dev/null; then
    say "run.sh: sundrel did not start; see $logs/sundrel/app.log"
    stop_all
  fi
  sleep 0.1
done

# Every command below is meant to be pasted as it is into another terminal.
join="nsenter -t $$ -m -n env SUNDREL_SANDBOX=$SUNDREL_SANDBOX PATH=$SUNDREL_SANDBOX/bin:\$PATH"
ctl="$join $build/platform/ctl/ctl"
usb='[{"disk_info":{"path":"/dev/sdu","vendor":"Acme","model":"Stick","serial":"S1"},"children":[{"path":"/dev/sdu1","uuid":"1A2B-3C4D","fstype":"vfat","mountpoint":"/usbvolume/1A2B-3C4D"}]}]'
cat <<EOM | tee -a "$logs/run.log"

sundrel is up in sandbox $SUNDREL_SANDBOX
Its HTTP servers listen on the sandbox's own loopback; from another terminal:
  internal HTTP (http://127.0.0.1:8800/api/...):
    $join curl -s http://127.0.0.1:8800/api/v1/blacklist
  public HTTP (http://127.0.0.1:8443/public/api/...):
    $join curl -s http://127.0.0.1:8443/public/api/v1/health
Logs of this run (kept after it ends): $logs
  sundrel/ (app.log, http.log, database.log, ...), platformd.log, postgresql.log
Configuration:  $work/config.json
Blocked names:  $work/blacklist
Daemon socket:  $zdc_socket
The stand-in console (platformd), driven with ctl:
    $ctl model get
    $ctl model put /users/alice '{"owner":true}'
    $ctl clock advance 3600s
    $ctl stream set console_status '{"state":"STATE_NOT_SETUP"}'
  a disk in bay 1:
    $ctl stream set disk_state '{"slot":[{"index":1}]}'
  a USB stick, as the external storage tool lists it:
    echo '$usb' >$SUNDREL_SANDBOX/state/extstorage.json
Ctrl-C stops everything.
EOM

wait "$sundrel_pid" || true
say "run.sh: sundrel ended; stopping the stand-ins"
unset sundrel_pid
stop_all
