#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster in a folder of its own.
#   scripts/pg.sh start DIR   creates and starts it; prints `export` lines for
#                             SUNDREL_TEST_PG_* on standard output
#   scripts/pg.sh stop DIR    stops it and removes DIR
# As root the server runs as the `postgres` user, since it refuses root.
set -euo pipefail

cmd=${1:?usage: pg.sh start|stop DIR}
dir=${2:?usage: pg.sh start|stop DIR}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[[ -x "$bindir/initdb" ]] || { echo "pg.sh: PostgreSQL server binaries not found" >&2; exit 1; }

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "pg.sh: no free port" >&2
  return 1
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$dir"; fi
    chmod 700 "$dir"
    # A fresh password for each cluster: the server listens on 127.0.0.1,
    # where any local user could otherwise log in with a known one.
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    pwfile="$dir/.pw"
    (umask 077; echo "$password" > "$pwfile")
    if [[ $(id -u) -eq 0 ]]; then chown postgres "$pwfile"; fi
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" -A scram-sha-256 \
      --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    # A free port can be taken by someone else before the server binds it:
    # try a few.
    started=0
    for _ in 1 2 3 4 5; do
      port=$(free_port)
      if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null; then
        started=1
        break
      fi
    done
    [[ $started == 1 ]] || { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bindir/psql" -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
      -c "CREATE DATABASE sundrel_test" -c "\\c sundrel_test" -c "CREATE EXTENSION IF NOT EXISTS pg_trgm" >/dev/null
    cat <<EOV
export SUNDREL_TEST_PG_HOST=127.0.0.1
export SUNDREL_TEST_PG_PORT=$port
export SUNDREL_TEST_PG_SOCKET_DIR=$dir
export SUNDREL_TEST_PG_USER=postgres
export SUNDREL_TEST_PG_PASSWORD=$password
export SUNDREL_TEST_PG_DB=sundrel_test
EOV
    ;;
  stop)
    if [[ -d "$dir/data" ]]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg.sh start|stop DIR" >&2
    exit 2
    ;;
esac
