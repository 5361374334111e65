#!/usr/bin/env bash
# The dev run: installs what is missing, builds, and starts sundrel in a
# sandbox beside the stand-in console services and a throwaway PostgreSQL.
# Ctrl-C stops everything and removes the sandbox.
#   BUILD_DIR=...   build folder (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
targets=(sundrel sundrel-sandbox platform-tool platformd ctl)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# The inside script writes its pid here so that Ctrl-C reaches it; the
# sandbox runner itself is kept out of the terminal's signals so that it can
# stop PostgreSQL and remove the sandbox afterwards.
handoff=$(mktemp -d /tmp/sundrel-run.XXXXXX)
chmod 755 "$handoff"
export SUNDREL_RUN_HANDOFF=$handoff SUNDREL_BUILD_DIR="$root/$build" SUNDREL_SOURCE_ROOT="$root"

setsid "$build/platform/sandbox/sundrel-sandbox" run -- bash "$root/scripts/run-inside.sh" &
sandbox=$!

stop() {
  trap '' INT TERM
  echo
  echo "run.sh: stopping..."
  if [[ -s "$handoff/inside.pid" ]]; then
    kill -TERM "$(cat "$handoff/inside.pid")" 2>/dev/null || true
  else
    kill -TERM "$sandbox" 2>/dev/null || true
  fi
}
trap stop INT TERM

status=0
while true; do
  wait "$sandbox" && status=0 || status=$?
  # wait returns early when a trapped signal arrives; go on waiting.
  if ! kill -0 "$sandbox" 2>/dev/null; then break; fi
done
rm -rf "$handoff"
exit "$status"
