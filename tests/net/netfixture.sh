# What the network tests share: a PostgreSQL cluster on a host of the test network, kelvo-service
# instances on others, and the calls a client host makes to them (curl). Sourced after
# testnet.sh; KELVO_SERVICE names the program, PG_BIN PostgreSQL's programs.
# shellcheck shell=bash

PG_PORT=5432
KELVO_PORT=8765
METHOD_PATH=/KelvoLocationService/location.asmx
CURL_MAX=70 # past the client's own 60 s, so that a hang shows as a hang
declare -A KELVO_PID=()

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() { echo "== $*"; }

now_ms() { date +%s%3N; }

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}

# pg_as HOST CMD...: CMD inside HOST as the cluster's owner.
pg_as() {
  local host=$1
  shift
  net_run "$host" runuser -u postgres -- "$@"
}

# pg_conf DIR ADDR SOCKETS: the settings of a test cluster listening on ADDR only.
pg_conf() {
  cat >>"$1/postgresql.conf" <<EOF
listen_addresses = '$2'
port = $PG_PORT
unix_socket_directories = '$3'
max_connections = 100
fsync = off
full_page_writes = off
wal_level = replica
EOF
  # Trust on the test network only: it is made by this run and reaches nothing outside it.
  printf 'local all all trust\nhost all all %s trust\nhost replication all %s trust\n' \
    "10.77.0.0/$NET_SUBNET" "10.77.0.0/$NET_SUBNET" >"$1/pg_hba.conf"
}

# pg_primary HOST: a new cluster on HOST, with database "kelvo".
pg_primary() {
  local host=$1 dir="$NET_DIR/pg-$1"
  mkdir -p "$dir"
  chown postgres: "$dir"
  pg_as "$host" "$PG_BIN/initdb" -D "$dir" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$NET_DIR/initdb.log" 2>&1 || { cat "$NET_DIR/initdb.log" >&2; return 1; }
  pg_conf "$dir" "${NET_ADDR[$host]}" "$(pg_sockets "$host")"
  pg_start "$host"
  pg_as "$host" "$PG_BIN/psql" -h "$(pg_sockets "$host")" -p "$PG_PORT" -U postgres -d postgres -q \
    -v ON_ERROR_STOP=1 -c "CREATE DATABASE kelvo" >/dev/null
}

# pg_standby HOST PRIMARY: a streaming standby of PRIMARY's cluster on HOST.
pg_standby() {
  local host=$1 primary=$2 dir="$NET_DIR/pg-$1"
  mkdir -p "$dir"
  chown postgres: "$dir"
  chmod 0700 "$dir"
  pg_as "$host" "$PG_BIN/pg_basebackup" -h "${NET_ADDR[$primary]}" -p "$PG_PORT" -U postgres \
    -D "$dir" -R -X stream 2>&1 | grep -v 'skipping special file' >&2 || true
  [ -f "$dir/standby.signal" ] || fail "pg_basebackup made no standby"
  sed -i -e "s/^listen_addresses = .*/listen_addresses = '${NET_ADDR[$host]}'/" \
    -e "s|^unix_socket_directories = .*|unix_socket_directories = '$(pg_sockets "$host")'|" "$dir/postgresql.conf"
  pg_start "$host"
}

# pg_sockets HOST: the folder of HOST's cluster's socket, outside its data (which a base backup
# copies, the socket's lock file with it).
pg_sockets() {
  local dir="$NET_DIR/sock-$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    chown postgres: "$dir"
  fi
  echo "$dir"
}

pg_start() {
  touch "$NET_DIR/pg-$1.log"
  chown postgres: "$NET_DIR/pg-$1.log"
  pg_as "$1" "$PG_BIN/pg_ctl" -D "$NET_DIR/pg-$1" -l "$NET_DIR/pg-$1.log" -w -t 30 start >/dev/null ||
    { cat "$NET_DIR/pg-$1.log" >&2; fail "PostgreSQL on $1 did not start"; }
}

pg_ctl_on() {
  local host=$1
  shift
  pg_as "$host" "$PG_BIN/pg_ctl" -D "$NET_DIR/pg-$host" -w -t 30 "$@"
}

# pg_sql HOST SQL: runs SQL on HOST's cluster (over its socket, so no link is needed).
pg_sql() {
  pg_as "$1" "$PG_BIN/psql" -h "$(pg_sockets "$1")" -p "$PG_PORT" -U postgres -d kelvo -qtAX \
    -v ON_ERROR_STOP=1 -c "$2"
}

# sites_csv FILE N EXTRA: N sites in group 2 on a grid near 45 N 7 E, and with EXTRA=1 one more
# at 46 N 8 E, where the tests look for it.
sites_csv() {
  local file=$1 n=$2 extra=${3:-0}
  awk -v n="$n" -v extra="$extra" 'BEGIN {
    print "id,groupid,latitude,longitude,title,description,imagename,devkeys"
    for (i = 1; i <= n; i++)
      printf "%d,2,%.6f,%.6f,Site %d,Test site,,Speed camera\n", i, 45 + (i % 40) * 0.001, 7 + int(i / 40) * 0.001, i
    if (extra)
      printf "%d,2,46.000000,8.000000,Later site,Imported while cut off,,Speed camera\n", n + 1
  }' >"$file"
}

# kelvo_import HOST FILE URL: an import run from HOST.
kelvo_import() {
  net_run "$1" "$KELVO_SERVICE" --db "$3" --import "$2" >>"$NET_DIR/import.log" 2>&1 ||
    { cat "$NET_DIR/import.log" >&2; return 1; }
}

# kelvo_start HOST URL: an instance on HOST, over the database at URL; waits for /health.
kelvo_start() {
  local host=$1 url=$2 addr=${NET_ADDR[$1]}
  net_run "$host" "$KELVO_SERVICE" --db "$url" --listen "$addr:$KELVO_PORT" \
    --guest-rate 0 --guest-rate-total 0 --guest-held 0 \
    --public-origin "http://$addr:$KELVO_PORT" >>"$NET_DIR/kelvo-$host.log" 2>&1 &
  KELVO_PID[$host]=$!
  for _ in $(seq 150); do
    if net_run cl curl -fsS -m 2 "http://$addr:$KELVO_PORT/health" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "${KELVO_PID[$host]}" 2>/dev/null || break
    sleep 0.2
  done
  cat "$NET_DIR/kelvo-$host.log" >&2
  fail "kelvo-service on $host did not start"
}

# call HOST METHOD [NAME=VALUE...]: the method's answer from HOST's instance, as the client host
# sends it. Prints "CODE MILLISECONDS" on the first line, the body after it; CODE is the
# envelope's return code, or "none" when no answer came.
call() {
  local host=$1 method=$2
  shift 2
  local args=() kv body started took code
  for kv in "$@"; do args+=(--data-urlencode "$kv"); done
  started=$(now_ms)
  body=$(net_run cl curl -sS -G -m "$CURL_MAX" "${args[@]}" \
    "http://${NET_ADDR[$host]}:$KELVO_PORT$METHOD_PATH/$method" 2>/dev/null || true)
  took=$(($(now_ms) - started))
  code=$(sed -n 's/.*<kelvo returncode="\([0-9]*\)".*/\1/p' <<<"$body" | head -n1)
  echo "${code:-none} $took"
  printf '%s\n' "$body"
}

# The fields of an answer.
answer_code() { head -n1 <<<"$1" | cut -d' ' -f1; }
answer_ms() { head -n1 <<<"$1" | cut -d' ' -f2; }
answer_body() { tail -n +2 <<<"$1"; }
element() { sed -n "s:.*<$1>\([^<]*\)</$1>.*:\1:p" <<<"$2" | head -n1; }

# XML escapes undone for the values the tests send back.
unescape() { sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g' <<<"$1"; }

# guest HOST: a new guest from HOST; sets GUEST_NAME and GUEST_PASSWORD (empty when refused)
# and GUEST_ANSWER.
# shellcheck disable=SC2034 # read by the tests
guest() {
  GUEST_ANSWER=$(call "$1" GetGuestAccount)
  GUEST_NAME=$(unescape "$(element id "$GUEST_ANSWER")")
  GUEST_PASSWORD=$(unescape "$(element password "$GUEST_ANSWER")")
}

# logon HOST NAME PASSWORD: sets LOGON_ID (empty when refused) and LOGON_ANSWER.
# shellcheck disable=SC2034 # read by the tests
logon() {
  LOGON_ANSWER=$(call "$1" logon "username=$2" "password=$3")
  LOGON_ID=$(sed -n 's/.*<user id="\([0-9]*\)".*/\1/p' <<<"$LOGON_ANSWER" | head -n1)
}

near() { call "$1" FindNear "userid=$2" "password=$3" "latitude=$4" "longitude=$5" feet=3000 groupid=2; }
group_page() { call "$1" GetLocationsByGroup "userid=$2" "password=$3" groupid=2; }

# answered_ok ANSWER [VALUE]: ANSWER has return code 0 (and VALUE, taken from it, is not empty).
answered_ok() {
  [ "$(answer_code "$1")" = 0 ] || return 1
  [ $# -lt 2 ] || [ -n "$2" ]
}

# percentile P FILE: the P-th percentile (nearest rank) of the numbers in FILE, one a line.
percentile() {
  sort -n "$2" | awk -v p="$1" '{ v[NR] = $1 } END { r = int((p * NR + 99) / 100); if (r < 1) r = 1; print v[r] }'
}

# net_tests_begin: the common start of every network test: root, the tools, the network.
net_tests_begin() {
  if [ "$(id -u)" -ne 0 ]; then
    [ -n "${CI:-}" ] && fail "network namespaces need root, and CI runs these tests"
    echo "SKIP: network namespaces need root"
    exit 77
  fi
  PG_BIN=$(pg_bin) || fail "PostgreSQL is not installed"
  [ -x "${KELVO_SERVICE:-}" ] || fail "KELVO_SERVICE names no program"
  command -v curl >/dev/null || fail "curl is not installed"
  trap net_end EXIT
  net_begin
}
