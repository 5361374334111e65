# Shared by the side-by-side benchmark scripts: `source` it after setting
# `tmp` to the run's scratch folder. Servers started in the background are
# added to `pids`; on exit they are stopped and the folder removed.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a throwaway PostgreSQL in $tmp/pg (scripts/pg.sh, $root being the
# repository) and exports its settings; it is stopped on exit, before the
# folder is removed.
start_test_pg() {
  chmod 755 "$tmp"  # the database server runs as its own user
  pg_dir=$tmp/pg
  stop_pg() { bash "$root/scripts/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; cleanup; }
  trap stop_pg EXIT
  eval "$(bash "$root/scripts/pg.sh" start "$pg_dir")"
}

# A loopback port nothing listens on, below the range the kernel takes the
# ports of outgoing connections from (a port one of those holds cannot be
# listened on, and a connect does not show it).
free_port() {
  local port low=32768 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((low - 20000))
  ((span >= 1000)) || span=10000
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % span))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "$port"; return 0; fi
  done
  return 1
}

# Waits until something listens on a loopback port.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# Writes every dirty page back, so that a measurement that follows does not
# compete with the write-back of the one before.
settle_writes() { sync; }

# Fewer rounds than this say nothing about the spread.
min_rounds=5
# The number of rounds asked for (ROUNDS), at least min_rounds.
rounds_setting() {
  local want=${ROUNDS:-$min_rounds}
  if ((want < min_rounds)); then
    echo "ROUNDS=$want is too few; running $min_rounds" >&2
    want=$min_rounds
  fi
  echo "$want"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# "min …, median …, max …" of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "min %.3f, median %.3f, max %.3f", v[1], m, v[NR] }'
}
# a / b, or 0 when b is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }

# The figures of the last side-by-side run, one per round and side, and the
# per-round ratios (ours / theirs).
sbs_ours=() sbs_theirs=() sbs_ratios=()
# Whole output lines of the last run, for figures beyond the first field.
sbs_ours_lines=() sbs_theirs_lines=()

# Prints the summary of sbs_ours and sbs_theirs: both medians and the
# spread of the per-round ratios. summarise OURS_NAME THEIRS_NAME UNIT
summarise() {
  local ours=$1 theirs=$2 unit=$3
  sbs_ratios=()
  local i
  for i in "${!sbs_ours[@]}"; do sbs_ratios+=("$(ratio "${sbs_ours[$i]}" "${sbs_theirs[$i]}")"); done
  printf "  median: %s %s %s, %s %s %s\n" "$ours" "$(printf '%s\n' "${sbs_ours[@]}" | median)" "$unit" \
    "$theirs" "$(printf '%s\n' "${sbs_theirs[@]}" | median)" "$unit"
  printf "  ratio (%s / %s) over %d rounds: %s\n" "$ours" "$theirs" "${#sbs_ratios[@]}" \
    "$(printf '%s\n' "${sbs_ratios[@]}" | spread)"
}

# " (rest)" of a line beyond its first field, or nothing.
extra() { [[ $1 == *' '* ]] && printf ' (%s)' "${1#* }" || true; }

# Runs ROUNDS rounds of two measurements, alternating which one goes first
# (ours in odd rounds, theirs in even ones), prints each round with its
# ratio, then the summary.
#   side_by_side OURS_NAME OURS_COMMAND THEIRS_NAME THEIRS_COMMAND UNIT
# Each command (a function name, or a word list) prints one line: the
# figure first, anything after it is shown beside it. A command that fails
# ends the script.
side_by_side() {
  local ours=$1 ours_cmd=$2 theirs=$3 theirs_cmd=$4 unit=$5
  local rounds r who line
  rounds=$(rounds_setting)
  sbs_ours=() sbs_theirs=() sbs_ours_lines=() sbs_theirs_lines=()
  for r in $(seq 1 "$rounds"); do
    # Not "order": the commands are functions that read the caller's
    # variables, and bash's locals are seen by the functions called.
    local sbs_turns=(ours theirs)
    ((r % 2)) || sbs_turns=(theirs ours)
    local o_line="" t_line=""
    for who in "${sbs_turns[@]}"; do
      if [[ $who == ours ]]; then
        # shellcheck disable=SC2086
        o_line=$($ours_cmd) || { echo "$ours failed in round $r" >&2; exit 1; }
      else
        # shellcheck disable=SC2086
        t_line=$($theirs_cmd) || { echo "$theirs failed in round $r" >&2; exit 1; }
      fi
    done
    sbs_ours_lines+=("$o_line") sbs_theirs_lines+=("$t_line")
    sbs_ours+=("${o_line%% *}") sbs_theirs+=("${t_line%% *}")
    local first=$ours
    [[ ${sbs_turns[0]} == ours ]] || first=$theirs
    printf "  round %d (%s first): %s %s %s%s, %s %s %s%s, ratio %.3f\n" "$r" "$first" \
      "$ours" "${o_line%% *}" "$unit" "$(extra "$o_line")" "$theirs" "${t_line%% *}" "$unit" "$(extra "$t_line")" \
      "$(ratio "${o_line%% *}" "${t_line%% *}")"
  done
  summarise "$ours" "$theirs" "$unit"
}

# The median of field N (counted from 1) of the lines given as arguments.
median_field() {
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '{ v = $n; gsub(",", "", v); print v }' | median
}

# Starts nginx on $nginx_port, pinned to $server_cpus, running as this user
# and keeping its files in $tmp, with WORKERS workers of CONNECTIONS
# connections each; what its "http" block holds beyond that (the server
# blocks) comes on standard input. Sets nginx_master.
#   start_nginx WORKERS CONNECTIONS <<CONF ... CONF
start_nginx() {
  local user_line=""
  ((EUID)) || user_line="user $(id -un) $(id -gn);"
  {
    cat <<CONF
$user_line
worker_processes $1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections $2; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
CONF
    cat
    echo "}"
  } >"$tmp/nginx.conf"
  taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" -e "$tmp/nginx-error.log" &
  nginx_master=$!
  pids+=("$nginx_master")
  wait_port "$nginx_port"
}
# nginx's master and its workers.
nginx_pids() { echo "$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"; }
