# shellcheck shell=bash disable=SC2034,SC2154 # sourced: the caller sets `root`, and uses what is set here
# The part that the walks against a dev run share (scripts/main_road.sh,
# scripts/route_walk.sh), sourced by them: joining the run, and the helpers
# of the steps inside its sandbox.
#
# road_join NAME SELF LIMIT ARGS...: outside the sandbox, finds the run from
# ARGS (--log FILE, or the join prefix the run printed, pasted as it is; or
# SUNDREL_RUN_JOIN) and runs SELF inside the run's namespaces with
# ROAD_INSIDE=1, ROAD_CTL (the ctl tool of the run's build), ROAD_STATE (a
# file holding the current step's name) and the variables named in
# ROAD_PASS (NAME=VALUE words), bounded by LIMIT seconds. It exits with
# SELF's status.
#
# road_inside NAME: inside the sandbox, sets what the helpers below use
# (`internal`, `public`, `work`, the step's state file) and names the lines
# the walk prints.

# road_find NAME ARGS...: outside the sandbox, finds the run from ARGS as
# road_join does; sets `road_pid` (the run's join pid; empty when this shell
# is in the sandbox already), `road_sandbox` and `road_build` (the run's
# build folder).
road_find() {
  local name=$1
  shift
  local join="${SUNDREL_RUN_JOIN:-}" log
  road_pid="" road_sandbox=${SUNDREL_SANDBOX:-} road_build=""
  if [[ "${1:-}" == --log ]]; then
    log=${2:?usage: $name --log FILE}
    [[ -r "$log" ]] || { echo "$name: cannot read $log" >&2; exit 2; }
    join=$(grep -m1 -o 'nsenter -t [0-9][0-9]* [^ ]*' "$log" || true)
  elif (($# > 0)); then
    join="$*"
  fi
  if [[ "$join" =~ nsenter\ +-t\ +([0-9]+) ]]; then road_pid=${BASH_REMATCH[1]}; fi
  if [[ -z "$road_pid" && -z "$road_sandbox" ]]; then
    echo "$name: no dev run given: pass the nsenter prefix the run printed, or --log FILE" >&2
    exit 2
  fi
  if [[ -z "$road_pid" ]]; then
    road_build="$root/${BUILD_DIR:-build-run}"
    return 0
  fi
  [[ -r "/proc/$road_pid/environ" ]] || { echo "$name: the run's process $road_pid is gone" >&2; exit 2; }
  road_sandbox=$(tr '\0' '\n' <"/proc/$road_pid/environ" | sed -n 's/^SUNDREL_SANDBOX=//p' | head -n1)
  road_build=$(tr '\0' '\n' <"/proc/$road_pid/environ" | sed -n 's/^SUNDREL_BUILD_DIR=//p' | head -n1)
  [[ -n "$road_sandbox" && -n "$road_build" ]] || {
    echo "$name: process $road_pid is not the inside of a dev run (no SUNDREL_SANDBOX/SUNDREL_BUILD_DIR)" >&2
    exit 2
  }
}

road_join() {
  local name=$1 self=$2 limit=$3
  shift 3
  road_find "$name" "$@"
  local state
  state=$(mktemp "/tmp/sundrel-$name-step.XXXXXX")
  # shellcheck disable=SC2064 # the file's name is fixed here
  trap "rm -f '$state'" EXIT
  local inner=()
  if [[ -n "$road_pid" ]]; then
    # The run's mount, network and process namespaces: its /proc is its own.
    inner=(nsenter -t "$road_pid" -m -n -p env SUNDREL_SANDBOX="$road_sandbox" PATH="$road_sandbox/bin:$PATH"
      ROAD_CTL="$road_build/platform/ctl/ctl" ROAD_BUILD="$road_build")
  else
    inner=(env ROAD_CTL="${ROAD_CTL:-$road_build/platform/ctl/ctl}" ROAD_BUILD="$road_build")
  fi
  local pass=()
  read -r -a pass <<<"${ROAD_PASS:-}"
  local rc=0
  timeout -k 10 "$limit" "${inner[@]}" ROAD_INSIDE=1 ROAD_STATE="$state" "${pass[@]}" bash "$self" || rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "$name: FAILED step \"$(cat "$state" 2>/dev/null)\": it did not end within ${limit} s" >&2
  fi
  exit "$rc"
}

road_inside() {
  road_name=$1
  ctl_bin=${ROAD_CTL:?}
  state=${ROAD_STATE:-/dev/null}
  internal=http://127.0.0.1:8800/api
  public=http://127.0.0.1:8443/public/api
  work=$(mktemp -d "/tmp/sundrel-$road_name.XXXXXX")
  # shellcheck disable=SC2064 # the folder's name is fixed here
  trap "rm -rf '$work'" EXIT
  current=""
  started=$SECONDS
}

step() {
  current=$1
  printf '%s\n' "$current" >"$state"
  printf '%s: [%3d s] %s\n' "$road_name" $((SECONDS - started)) "$current"
}
fail() {
  printf '%s: FAILED step "%s": %s\n' "$road_name" "$current" "$*" >&2
  exit 1
}

ctl() { "$ctl_bin" "$@"; }

# call METHOD URL AS [curl args...]: one request as the user AS ("" for none);
# sets `code`, the body in $work/body and the headers in $work/headers.
# ROAD_MAX_TIME bounds it (default 120 s).
call() {
  local method=$1 url=$2 as=$3
  shift 3
  local args=(-sS --max-time "${ROAD_MAX_TIME:-120}" -D "$work/headers" -o "$work/body" -w '%{http_code}')
  if [[ "$method" == HEAD ]]; then args+=(--head); else args+=(-X "$method"); fi
  if [[ -n "$as" ]]; then args+=(-H "X-UserId: $as"); fi
  : >"$work/body"
  code=$(curl "${args[@]}" "$@" "$url" 2>"$work/curl.err") || code="no answer ($(tr '\n' ' ' <"$work/curl.err"))"
  last="$method $url -> $code $(head -c 600 "$work/body" | tr -c '[:print:]' ' ')"
}
# expect CODE... : the last answer's status is one of them.
expect() {
  local c
  for c in "$@"; do [[ "$code" == "$c" ]] && return 0; done
  fail "expected HTTP $*, got: $last"
}
header() { tr -d '\r' <"$work/headers" | sed -n "s/^$1: //Ip" | tail -n1; }
json() { jq -r "$@" "$work/body"; }
body_has() { jq -e "$@" "$work/body" >/dev/null 2>&1; }

# until_ok SECONDS WHAT COMMAND...: retries COMMAND every second.
until_ok() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  while ! "$@"; do
    ((SECONDS < deadline)) || fail "$what not seen within ${limit} s; last answer: $last"
    sleep 1
  done
}

# An item path as one route segment: percent-encoded, then encoded again.
segment() { jq -rn --arg p "$1" '$p | @uri' | sed 's/%/%25/g'; }
item() { printf '%s/v2/drives/%s/files/%s%s' "$internal" "$1" "$(segment "$2")" "${3:-}"; }
sha() { sha256sum "$1" | cut -d' ' -f1; }

uuid_re='^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
