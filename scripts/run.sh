#!/usr/bin/env bash
# The dev run: installs what is missing, builds an optimised sundrel (with
# debug information) and starts it in a sandbox beside the stand-in console
# services and a throwaway PostgreSQL. Ctrl-C, SIGTERM or closing the
# terminal (SIGHUP) stops the run at any step; once the sandbox is up they
# stop everything in it and remove it. The logs of each run stay in
# BUILD_DIR/logs/<date>-<time>-<pid>/, printed at the start.
# It exits non-zero when sundrel did not start or ended on its own, and 0
# when a stop asked for after sundrel was up ended the run.
#   BUILD_DIR=...   build folder (default build-run)
#   BUILD_TYPE=...  CMake build type (default RelWithDebInfo; Debug reuses the
#                   build of scripts/test.sh with BUILD_DIR=build)
#   JOBS=N          parallel build jobs (default: every core)
# The console it plays: SUNDREL_FORCE_ZFS=1 the ZFS backend; SUNDREL_NCS_CLOUD=0
# no family cloud storage (scripts/run-config.sh); SUNDREL_ISCSI=1 a kernel
# target (the sandbox's stand-in tree), so that the iSCSI routes run through
# the real service (scripts/run-inside.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${BUILD_DIR:-build-run}
build_type=${BUILD_TYPE:-RelWithDebInfo}
[[ "$build" == /* ]] || build="$root/$build"
logs="$build/logs/$(date +%Y%m%d-%H%M%S)-$$"

# Before the sandbox exists a signal only has to end this script and the
# step in progress. Configure and build run in the background while the
# script waits, so that the signal is handled at once even when it reached
# this script alone (a closed terminal, a kill); the trap makes sure no later
# step starts, whatever the step's exit status was.
step_pid=""
on_early_signal() {
  trap '' INT TERM HUP
  if [[ "$1" == HUP ]]; then exec >/dev/null 2>&1; fi
  if [[ -n "$step_pid" ]]; then
    kill -TERM "$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  echo
  echo "run.sh: stopped ($1) before sundrel was started"
  exit $((128 + $(kill -l "$1")))
}
for sig in INT TERM HUP; do trap "on_early_signal $sig" "$sig"; done

# run_step [--log FILE] COMMAND...: one step, its standard output into FILE
# when given. A background command of a script ignores SIGINT unless told
# otherwise.
run_step() {
  local log=""
  if [[ "$1" == --log ]]; then
    log=$2
    shift 2
  fi
  (
    trap - INT QUIT
    if [[ -n "$log" ]]; then exec >"$log"; fi
    exec "$@"
  ) &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=""
  return "$rc"
}

# Package installation is left to finish (an interrupted dpkg leaves the
# machine to repair); the trap then ends the run.
bash scripts/setup.sh

mkdir -p "$logs"
echo "run.sh: the logs of this run go to $logs"
run_step --log "$logs/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  || { echo "run.sh: configure failed; see $logs/configure.log" >&2; exit 1; }
# sundrel starts the companion programs built beside it (cmd/imgstamp, cmd/nicewrap).
targets=(sundrel imgstamp nicewrap sundrel-sandbox platform-tool platformd ctl)
# Two runs (or a run and a test build) sharing one build folder take turns.
run_step flock "$build/.build-lock" ninja -C "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}" \
  || { echo "run.sh: build failed" >&2; exit 1; }

# The inside script writes its pid here so that a stop reaches it; the
# sandbox runner itself is kept out of the terminal's signals so that it can
# stop PostgreSQL and remove the sandbox afterwards.
handoff=$(mktemp -d /tmp/sundrel-run.XXXXXX)
chmod 755 "$handoff"
export SUNDREL_RUN_HANDOFF=$handoff SUNDREL_BUILD_DIR="$build" SUNDREL_SOURCE_ROOT="$root" SUNDREL_RUN_LOGS="$logs"

stopping=0
stop_signal=""
delivered=0
# Asks the inside script to stop everything; until it has written its pid
# the request stays pending and the wait loop below delivers it.
deliver_stop() {
  if [[ -s "$handoff/inside.pid" ]]; then
    kill -TERM "$(cat "$handoff/inside.pid")" 2>/dev/null || true
    delivered=1
  fi
}
stop() {
  trap '' INT TERM HUP
  # After SIGHUP the terminal is gone: write to the run's log instead.
  if [[ "$1" == HUP ]]; then exec >>"$logs/run.log" 2>&1; fi
  echo
  echo "run.sh: stopping ($1)..."
  stopping=1
  stop_signal=$1
  deliver_stop
}
# Set before the sandbox starts, so that no signal can leave it running.
for sig in INT TERM HUP; do trap "stop $sig" "$sig"; done

setsid "$build/platform/sandbox/sundrel-sandbox" run -- bash "$root/scripts/run-inside.sh" &
sandbox=$!

status=0
while true; do
  if ((stopping && !delivered)) && kill -0 "$sandbox" 2>/dev/null; then
    deliver_stop
    sleep 0.1
    continue
  fi
  wait "$sandbox" && status=0 || status=$?
  # wait returns early when a trapped signal arrives; go on waiting.
  if ! kill -0 "$sandbox" 2>/dev/null; then break; fi
done
rm -rf "$handoff"
# The inside script ends with 0 when it was stopped after sundrel was up; a
# stop before that leaves sundrel not started, which is a failure, reported
# as the signal's status like a stop before the sandbox.
if ((stopping && status != 0)); then exit $((128 + $(kill -l "$stop_signal"))); fi
exit "$status"
