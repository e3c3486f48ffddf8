#!/usr/bin/env bash
# A private, throw-away PostgreSQL cluster, for the tests and the benchmarks: listening on
# 127.0.0.1 only, on a free port, trust authentication on loopback only (nothing but this
# machine's own users can reach it), database "kelvo" with no extension (plain PostgreSQL).
#
#   scripts/pg-cluster.sh start  [DIR]   makes the cluster when DIR holds none, starts it, prints its URL
#   scripts/pg-cluster.sh stop   [DIR]   stops the server, keeps the data
#   scripts/pg-cluster.sh url    [DIR]   prints the URL
#   scripts/pg-cluster.sh pgctl  [DIR]   prints the pg_ctl command line that drives this cluster
#   scripts/pg-cluster.sh remove [DIR]   stops the server and deletes DIR
#
# DIR defaults to $KELVO_PG_DIR or /tmp/kelvo-pg. initdb refuses root: as root the cluster
# belongs to the "postgres" user, so DIR's parent must be one that user can enter.
# KELVO_PG_SETTINGS adds postgresql.conf lines (e.g. "shared_buffers = 1GB").
set -euo pipefail

command=${1:-}
dir=${2:-${KELVO_PG_DIR:-/tmp/kelvo-pg}}
database=kelvo

find_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  command -v initdb >/dev/null && { dirname "$(command -v initdb)"; return 0; }
  echo "pg-cluster.sh: PostgreSQL's initdb is not installed (apt-get install postgresql-15)" >&2
  return 1
}

owner=$(id -un)
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
[ "$(id -u)" -eq 0 ] && owner=postgres

# perl-base is part of every Debian system (Essential), unlike python3.
free_port() {
  perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport, "\n"'
}

url() { echo "postgresql://$owner@127.0.0.1:$(cat "$dir/port")/$database"; }

pgctl() { echo "$(find_bin)/pg_ctl -D $dir/data -l $dir/log -w -t 30"; }

start() {
  local bin
  bin=$(find_bin)
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    mkdir -p "$dir"
    chmod 0755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U "$owner" --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    free_port >"$dir/port"
    mkdir -p "$dir/socket"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/socket" "$dir/port"
    # Loopback only, for this machine's tests: no network access, no durability needed.
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $(cat "$dir/port")
unix_socket_directories = '$dir/socket'
max_connections = 300
shared_buffers = 256MB
fsync = off
synchronous_commit = off
full_page_writes = off
${KELVO_PG_SETTINGS:-}
EOF
    printf 'local all all trust\nhost all all 127.0.0.1/32 trust\n' >"$dir/data/pg_hba.conf"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 start >/dev/null
    as_owner "$bin/psql" -h "$dir/socket" -p "$(cat "$dir/port")" -U "$owner" -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE DATABASE $database" >/dev/null
  elif ! as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 start >/dev/null
  fi
  url
}

stop() {
  [ -f "$dir/data/PG_VERSION" ] || return 0
  if as_owner "$(find_bin)/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_owner "$(find_bin)/pg_ctl" -D "$dir/data" -w -t 30 -m fast stop >/dev/null
  fi
}

case "$command" in
  start) start ;;
  stop) stop ;;
  url) [ -f "$dir/port" ] || { echo "pg-cluster.sh: no cluster in $dir" >&2; exit 1; }; url ;;
  pgctl) pgctl ;;
  remove) stop; rm -rf "$dir" ;;
  *) echo "usage: pg-cluster.sh start|stop|url|pgctl|remove [DIR]" >&2; exit 2 ;;
esac
