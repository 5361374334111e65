#!/usr/bin/env bash
# Runs inside the sandbox made by scripts/run.sh: starts the stand-ins and
# sundrel with a generated configuration, prints how to reach them, and on
# SIGTERM stops sundrel first and the stand-ins after it.
set -euo pipefail
: "${SUNDREL_SANDBOX:?run through scripts/run.sh}"
build=${SUNDREL_BUILD_DIR:?}
src=${SUNDREL_SOURCE_ROOT:?}
handoff=${SUNDREL_RUN_HANDOFF:?}
echo $$ > "$handoff/inside.pid"

work="$SUNDREL_SANDBOX/state/sundrel"
mkdir -p "$work/log"
run_dir="$SUNDREL_SANDBOX/run"
zdc_socket="$run_dir/zdcd.sock"

pids=()
pgdir=""
stop_all() {
  trap '' TERM INT
  if [[ -n "${sundrel_pid:-}" ]]; then
    kill -TERM "$sundrel_pid" 2>/dev/null || true
    wait "$sundrel_pid" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ -n "$pgdir" ]]; then bash "$src/scripts/pg.sh" stop "$pgdir"; fi
  echo "run.sh: everything stopped"
  exit 0
}
trap stop_all TERM INT

# A throwaway PostgreSQL in the sandbox's own network, below /tmp so that
# its server user can reach the folder.
pgdir=$(mktemp -d /tmp/sundrel-run-pg.XXXXXX)
eval "$(bash "$src/scripts/pg.sh" start "$pgdir" 2>"$work/log/pg.err" </dev/null)" || {
  cat "$work/log/pg.err" >&2
  stop_all
}

# The stand-ins of the console's services, all hosted by platformd, which
# writes where they listen to run/endpoints.json.
rm -f "$run_dir/endpoints.json"
"$build/platform/daemon/platformd" --root "$SUNDREL_SANDBOX" >"$SUNDREL_SANDBOX/state/platformd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  if [[ -s "$run_dir/endpoints.json" ]]; then break; fi
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "run.sh: platformd did not start; see $SUNDREL_SANDBOX/state/platformd.log" >&2
    stop_all
  fi
  sleep 0.1
done

latest=$(ls "$src/migrations" | sed -n 's/^0*\([0-9][0-9]*\)_.*\.up\.sql$/\1/p' | sort -n | tail -n1)
cat >"$work/config.base.json" <<EOC
{
  "log": { "level": "info", "folder": "$work/log", "errorLog": "$work/log/error.log",
           "maxSize": 10, "maxBackups": 3, "maxAge": 7 },
  "database": { "dialect": "postgres", "hostname": "$SUNDREL_TEST_PG_HOST", "port": $SUNDREL_TEST_PG_PORT,
                "username": "$SUNDREL_TEST_PG_USER", "password": "$SUNDREL_TEST_PG_PASSWORD",
                "db": "$SUNDREL_TEST_PG_DB" },
  "migration": { "path": "$src/migrations", "version": ${latest:-0} },
  "manifest": { "name": "sundrel", "version": "0.0.0-dev" },
  "http": { "internal": { "address": "127.0.0.1", "port": 8800 },
            "public": { "address": "127.0.0.1", "port": 8443 } },
  "ncore": { "retryInterval": "1s" },
  "nameBlacklist": { "path": "/etc/sundrel-blacklist" }
}
EOC
# The sections that point at the stand-ins go over the base.
jq -s '.[0] * .[1].config' "$work/config.base.json" "$run_dir/endpoints.json" >"$work/config.json"

"$build/cmd/sundrel/sundrel" --config "$work/config.json" &
sundrel_pid=$!

for _ in $(seq 1 300); do
  if grep -q "sundrel started" "$work/log/app.log" 2>/dev/null; then break; fi
  if ! kill -0 "$sundrel_pid" 2>/dev/null; then
    echo "run.sh: sundrel did not start; see $work/log/app.log" >&2
    stop_all
  fi
  sleep 0.1
done

pid=$$
join="nsenter -t $pid -m -n env SUNDREL_SANDBOX=$SUNDREL_SANDBOX PATH=$SUNDREL_SANDBOX/bin:\$PATH"
cat <<EOM

sundrel is up in sandbox $SUNDREL_SANDBOX
  internal HTTP  http://127.0.0.1:8800/api/...          (e.g. /api/v1/blacklist)
  public HTTP    http://127.0.0.1:8443/public/api/...   (e.g. /public/api/v1/health)
  These listen inside the sandbox's own network; reach them from another terminal with
    $join curl -s http://127.0.0.1:8443/public/api/v1/health
  Logs:          $work/log/  (app.log, http.log, database.log, ...)
  Configuration: $work/config.json
  Daemon socket: $zdc_socket
  Stand-in console (platformd), driven with ctl inside the sandbox:
    $join $build/platform/ctl/ctl model get
    $join $build/platform/ctl/ctl model put /users/alice '{"owner":true}'
    $join $build/platform/ctl/ctl clock advance 3600s
    $join $build/platform/ctl/ctl stream set console_status '{"state":"STATE_NOT_SETUP"}'
    $join $build/platform/ctl/ctl stream set disk_state '{"slot":[{"index":1}]}'   (a disk in bay 1)
  A USB stick is attached by writing the list the external storage tool prints to
  $SUNDREL_SANDBOX/state/extstorage.json, for example
    [{"disk_info":{"path":"/dev/sdu","vendor":"Acme","model":"Stick","serial":"S1"},"children":[{"path":"/dev/sdu1","uuid":"1A2B-3C4D","fstype":"vfat","mountpoint":"/usbvolume/1A2B-3C4D"}]}]
EOM
echo "Ctrl-C stops everything."

wait "$sundrel_pid" || true
echo "run.sh: sundrel ended; stopping the stand-ins"
unset sundrel_pid
stop_all
