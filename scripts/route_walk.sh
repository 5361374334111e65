#!/usr/bin/env bash
# The route walk of a dev run that is up, after its main road: one request to
# every route of both route tables and to the framework's routes under
# "/api", as the owner olga, with the ids the road made (the shared drive
# "team", the pool, the users) where a route names one and a well-formed id
# that names nothing otherwise. It fails on a placeholder 501 (a family not
# built), on a 501 the unit walk's list does not name as one by design, on
# any 503 (a family the program does not wire), on any other 5xx, and on a
# route of the tables that the running program does not register; a
# framework route that answers "no route" is printed and counted, and does
# not fail (they are being added). It prints
#   routes answered: N of M, 5xx: K
# with each 5xx named (method, path, status, the answer's message) and each
# by-design 501 beside. Then it sends the mistakes a client makes to every
# route that takes input (scripts/road/route_mistakes.sh) and fails on any
# 5xx among their answers, printing
#   mistakes sent: N, 5xx: K
# The run is left up, with what the road made.
#
#   bash scripts/route_walk.sh --log FILE     FILE: the run's output
#   bash scripts/route_walk.sh nsenter -t PID ...   the join prefix the run printed
#
# The routes are the ones the unit walk (internal/api/v1routes/
# route_coverage_test.cpp, run by the tests) registers through the tables
# and writes beside its binary in the run's build folder; ROUTE_WALK_LIST
# names another file. A build folder whose list is missing or older than the
# unit walk's binary (the dev run's own build-run/, where no test ran) gets
# it first: the binary is built there and run once against a throwaway
# PostgreSQL (a few minutes the first time; JOBS sets the build's
# parallelism). On a ZFS run the cache routes are walked in the form a ZFS
# console registers them. The whole walk, its mistakes included, is bounded
# (ROUTE_WALK_TIMEOUT, default 1200 s; the mistakes take about four minutes
# on a busy machine), each request by ROAD_MAX_TIME (default 20 s).
#
# What it sends so that nothing later steps or the stop need is destroyed:
# - read routes (GET, HEAD) get the road's ids: team's id and name, the
#   pool, olga's id, bay 1, team's folder docs;
# - every other method gets ids that name nothing (a UUID no object has,
#   "99" for a bay, "route-walk-none" for a name or a path), so that a
#   removal of the drive or the pool, a format, an eject, a restore or a
#   task run reaches its manager and is refused as unknown;
# - POST, PUT and PATCH carry the body {}, which the routes without a
#   variable refuse (the backup import and export: "dir: required"; a new
#   pool, drive, user or group: their required fields) or take as a change
#   of nothing; the exceptions are named here: DELETE
#   /api/v1/file-sharing/disable switches share links off, so the walk
#   switches them on again at once (POST .../enable, not counted); DELETE
#   /api/v1/snapshots/mydrive removes olga's personal-drive snapshots and
#   POST /api/v1/snapshots/mydrive takes one, which nothing later needs;
#   PUT /api/v1/ncs/unadopt is refused because the caller is a console user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/scripts/route_walk.sh"

# shellcheck source=scripts/road_common.sh
source "$root/scripts/road_common.sh"

# route_list BUILD: makes the unit walk's list of routes in BUILD when it is
# missing or older than the walk's binary.
route_list() {
  local build=$1
  local dir="$build/internal/api/v1routes"
  local bin="$dir/internal_api_route_coverage_test" list="$dir/walked_routes.txt" log="$dir/walked_routes.log"
  # Two runs (or a run and a test build) sharing one build folder take turns.
  if ! flock "$build/.build-lock" ninja -C "$build" -j "${JOBS:-$(nproc)}" internal_api_route_coverage_test \
    >"$build/route_walk_build.log" 2>&1; then
    tail -n 30 "$build/route_walk_build.log" >&2
    echo "route_walk: the unit walk of the route tables did not build; see $build/route_walk_build.log" >&2
    exit 1
  fi
  [[ -s "$list" && "$list" -nt "$bin" ]] && return 0
  echo "route_walk: the unit walk writes the list of routes ($list)"
  local pg rc=0
  pg=$(mktemp -d /tmp/sundrel-route-walk-pg.XXXXXX)
  (
    eval "$(bash "$root/scripts/pg.sh" start "$pg" 2>"$log" </dev/null)" || exit 1
    cd "$root/internal/api/v1routes"
    timeout -k 10 600 "$bin" --gtest_filter='RouteCoverageTest.PlaceholdersMatchTheList' >>"$log" 2>&1
  ) || rc=$?
  bash "$root/scripts/pg.sh" stop "$pg" >/dev/null 2>&1 || true
  if ((rc != 0)) || [[ ! -s "$list" ]]; then
    tail -n 30 "$log" >&2
    echo "route_walk: the unit walk wrote no list of routes (status $rc); see $log" >&2
    exit 1
  fi
}

if [[ -z "${ROAD_INSIDE:-}" ]]; then
  if [[ -z "${ROUTE_WALK_LIST:-}" ]]; then
    road_find route_walk "$@"
    route_list "$road_build"
  fi
  ROAD_PASS="ROUTE_WALK_LIST=${ROUTE_WALK_LIST:-}" road_join route_walk "$self" "${ROUTE_WALK_TIMEOUT:-1200}" "$@"
fi

# --- inside the sandbox -------------------------------------------------------

road_inside route_walk
export ROAD_MAX_TIME=${ROAD_MAX_TIME:-20}

step "the routes the tables register (the unit walk's list)"
list=${ROUTE_WALK_LIST:-$ROAD_BUILD/internal/api/v1routes/walked_routes.txt}
[[ -s "$list" ]] || fail "no list of routes at $list"
by_design=$(sed -n 's/^by design: //p' "$root/internal/api/v1routes/not_implemented_routes.txt")
[[ -n "$by_design" ]] || fail "not_implemented_routes.txt names no 501 by design"

# The framework's routes on the internal server, which the tables do not hold.
framework=(
  "fw GET /api/status"
  "fw GET /api/manifest"
  "fw GET /api/devices"
  "fw GET /api/cloud"
  "fw GET /api/storage-state"
  "fw POST /api/backup/export"
  "fw POST /api/backup/import"
  "fw POST /api/support-dump"
)

step "the ids the road made (ctl user list, GET /api/v2/storage, GET /api/v1/shared/team)"
users=$(ctl user list 2>&1) || fail "ctl user list answered $?: $users"
owner=$(jq -r '[.[] | select(.username == "olga")][0].unique_id // empty' <<<"$users")
editor=$(jq -r '[.[] | select(.username == "ed")][0].unique_id // empty' <<<"$users")
[[ "$owner" =~ $uuid_re && "$editor" =~ $uuid_re ]] || fail "the run has not the road's users olga and ed: $users"
call GET "$internal/v2/storage" "$owner"
expect 200
pool=$(json '.pools[0].id // empty')
[[ -n "$pool" ]] || fail "the run has no pool: $last"
# A ZFS console's pools are zpools; it registers the cache routes in its
# own form (below).
zfs=$(json 'if any(.pools[]; .type == "zpool") then 1 else 0 end')
call GET "$internal/v1/shared/team" "$owner"
expect 200
team=$(json '.data.id // empty')
[[ "$team" =~ $uuid_re ]] || fail "the run has no shared drive team: $last"

none_uuid=3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a
# value NAME PATTERN READ: what stands for the route variable NAME (PATTERN:
# its v1 pattern, "*" for a v2 rest of the path); READ=1 for a read route.
value() {
  local name=$1 pattern=$2 read=$3
  if ((read)); then
    case $name in
      driveId | sharedDriveId) printf '%s' "$team"; return ;;
      sharedDriveName) printf 'team'; return ;;
      poolId | storagePoolId) printf '%s' "$pool"; return ;;
      slotId) printf '1'; return ;;
      filePath) printf 'docs'; return ;;
      resourcePath) printf 'docs'; return ;;
      urlPath) printf 'shared/team/docs'; return ;;
      serviceName) printf 'smb'; return ;;
    esac
    # A v1 user is olga; a v2 ":userId" is a Microsoft 365 user.
    if [[ "$name" == userId && -n "$pattern" ]]; then printf '%s' "$owner"; return; fi
  fi
  case $name in
    slotId | raidGroupId | version) printf '99'; return ;;
  esac
  case $pattern in
    "*" | ".*") printf 'route-walk-none/x' ;;
    *0-9a-f*) printf '%s' "$none_uuid" ;;
    "") if [[ "$name" == *Id || "$name" == *ID ]]; then printf '%s' "$none_uuid"; else printf 'route-walk-none'; fi ;;
    *) printf 'route-walk-none' ;;
  esac
}

# target KIND METHOD TEMPLATE: the path with every variable given a value.
target() {
  local kind=$1 method=$2 tpl=$3 read=0 out="" seg name
  [[ "$method" == GET || "$method" == HEAD ]] && read=1
  if [[ "$kind" == v1 ]]; then
    # "{name}" and "{name:pattern}", the pattern holding "{n}" counts.
    local re='\{([A-Za-z]+)(:(([^{}]|\{[0-9,]+\})*))?\}'
    while [[ "$tpl" =~ $re ]]; do
      local whole=${BASH_REMATCH[0]}
      name=${BASH_REMATCH[1]}
      out+="${tpl%%"$whole"*}$(value "$name" "${BASH_REMATCH[3]}" "$read")"
      tpl=${tpl#*"$whole"}
    done
    printf '%s%s' "$out" "$tpl"
    return
  fi
  # ":name" and "*name" segments.
  local IFS=/ first=1
  for seg in $tpl; do
    ((first)) || out+=/
    first=0
    case $seg in
      :*) out+=$(value "${seg#:}" "" "$read") ;;
      \**) out+=$(value "${seg#\*}" "*" "$read") ;;
      *) out+=$seg ;;
    esac
  done
  printf '%s' "$out"
}

# message: the last answer's message, as its envelope holds it.
message() {
  local m
  m=$(jq -r 'if type == "object" then
      [(.err | objects | .msg, .code, (.metadata | objects | .error)), (.message, .error | strings)]
      | map(select(. != null and . != "")) | join(": ")
    else tojson end' "$work/body" 2>/dev/null) || m=""
  [[ -n "$m" ]] || m=$(head -c 200 "$work/body" | tr -c '[:print:]' ' ')
  printf '%s' "${m:0:300}"
}

# no_route: the last answer is the router's own "no such route".
no_route() {
  [[ "$code" == 405 ]] && return 0
  [[ "$code" == 404 ]] || return 1
  [[ "$(cat "$work/body")" == "404 page not found" ]] && return 0
  body_has '.err.code == "ErrNotFound" and .err.msg == "route not found"'
}

# placeholder KIND: the last answer is the 501 of a family not built.
placeholder() {
  [[ "$code" == 501 ]] || return 1
  if [[ "$1" == v1 ]]; then body_has '.err.msg | strings | startswith("not implemented: ")'; else
    body_has '.err.code == "ErrNotImplemented"'
  fi
}

# The unit walk builds the tables as a Btrfs console does; a ZFS console
# has no pool in the cache routes' paths ("/zfs/pools/cache",
# "/zfs/cache-slots/:slotId/erase").
zfs_cache='s#^(v2 [A-Z]+ /api/v2/storage)/pools/:poolId/cache$#\1/zfs/pools/cache#
s#^(v2 [A-Z]+ /api/v2/storage)/cache-slots/:slotId/erase$#\1/zfs/cache-slots/:slotId/erase#'
((zfs)) || zfs_cache=""
mapfile -t routes < <(grep -E '^v[12] [A-Z]+ /' "$list" | sed -E "$zfs_cache")
routes+=("${framework[@]}")
total=${#routes[@]}
answered=0
faults=()      # what fails the walk
server=()      # the 5xx lines
designed=()    # the by-design 501s
fw_missing=()  # framework routes not in the program yet

step "one request to each of the $total routes, as olga"
for entry in "${routes[@]}"; do
  read -r kind method tpl <<<"$entry"
  path=$(target "$kind" "$method" "$tpl")
  base=http://127.0.0.1:8800
  [[ "$tpl" == /public/* ]] && base=http://127.0.0.1:8443
  args=()
  if [[ "$method" == POST || "$method" == PUT || "$method" == PATCH ]]; then
    args=(-H 'Content-Type: application/json' --data '{}')
  fi
  call "$method" "$base$path" "$owner" "${args[@]}"
  # The switch the road turned on stays on for what comes after.
  if [[ "$tpl" == /api/v1/file-sharing/disable ]]; then
    saved=$(cat "$work/body") saved_code=$code
    call POST "$internal/v1/file-sharing/enable" "$owner"
    [[ "$code" == 2?? ]] || faults+=("share links not switched on again after $method $path: $last")
    code=$saved_code
    printf '%s' "$saved" >"$work/body"
  fi
  name="$method $path"
  if [[ ! "$code" =~ ^[0-9]{3}$ ]]; then
    faults+=("$name: $code")
    continue
  fi
  if no_route; then
    if [[ "$kind" == fw ]]; then fw_missing+=("$name"); else faults+=("$name: no route answers it ($code $(message))"); fi
    continue
  fi
  answered=$((answered + 1))
  ((code >= 500)) || continue
  list_path=$tpl
  [[ "$kind" == v1 ]] && list_path=$(sed -E 's/\{([A-Za-z]+):(([^{}]|\{[0-9,]+\})*)\}/{\1}/g' <<<"$tpl")
  line="$name -> $code $(message)"
  if placeholder "$kind"; then
    faults+=("$line (a placeholder)")
  elif [[ "$code" == 501 ]] && grep -qxF "$kind $method $list_path" <<<"$by_design"; then
    designed+=("$line")
    continue
  elif [[ "$code" == 501 ]]; then
    faults+=("$line (a 501 not named by design in not_implemented_routes.txt)")
  elif [[ "$code" == 503 ]]; then
    faults+=("$line (a family the program does not wire)")
  else
    faults+=("$line")
  fi
  server+=("$line")
done

printf 'routes answered: %d of %d, 5xx: %d\n' "$answered" "$total" "${#server[@]}"
for l in "${server[@]}"; do printf 'route_walk: 5xx: %s\n' "$l"; done
for l in "${designed[@]}"; do printf 'route_walk: 501 by design: %s\n' "$l"; done
for l in "${fw_missing[@]}"; do printf 'route_walk: framework route not in the program yet: %s\n' "$l"; done
if ((${#faults[@]} > 0)); then
  for l in "${faults[@]}"; do printf 'route_walk: FAULT: %s\n' "$l" >&2; done
  fail "${#faults[@]} routes answered otherwise than a built and wired route does"
fi
step "the console's own framework routes refuse ed, an ordinary user (403), the others answer him (200)"
for entry in "${framework[@]}"; do
  read -r _ method path <<<"$entry"
  case $path in
    /api/cloud | /api/backup/export | /api/backup/import | /api/support-dump) want=403 ;;
    *) want=200 ;;
  esac
  if [[ "$method" == POST ]]; then
    call POST "$internal${path#/api}" "$editor" -H 'Content-Type: application/json' --data '{"dir": "/route-walk-none"}'
  else
    call GET "$internal${path#/api}" "$editor"
  fi
  [[ "$code" == "$want" ]] || fail "$method $path as ed answered $code, not $want: $last"
  if [[ "$path" == /api/cloud ]]; then ! grep -q deviceAuth "$work/body" || fail "the device token went to ed: $last"; fi
done
printf 'route_walk: the console'"'"'s own routes refused ed (403)\n'

step "done"
printf 'route_walk: every route answered through its family\n'

# The mistakes walk: the mistakes a client makes, to every route that takes input.
# shellcheck source=scripts/road/route_mistakes.sh
source "$root/scripts/road/route_mistakes.sh"
