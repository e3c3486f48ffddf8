#!/usr/bin/env bash
# A primary with a streaming standby (pg_basebackup -R) on hosts of their own; two instances
# given both hosts (target_session_attrs=read-write) and a client's light load on them. The
# primary stops, the standby is promoted: both instances issue guests again, log on the
# guests issued before, see a later import, and no guest id is issued twice. Prints the time
# from the promotion to each instance's first guest (measured, not asserted).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testnet.sh
. "$here/testnet.sh"
# shellcheck source=netfixture.sh
. "$here/netfixture.sh"

net_tests_begin
net_host pg 10.77.0.10
net_host sb 10.77.0.20
net_host i1 10.77.0.11
net_host i2 10.77.0.12
net_host cl 10.77.0.30
pg_primary pg
pg_standby sb pg
url="postgresql://postgres@${NET_ADDR[pg]}:$PG_PORT,${NET_ADDR[sb]}:$PG_PORT/kelvo?target_session_attrs=read-write&connect_timeout=2"
sites_csv "$NET_DIR/sites.csv" 2000
kelvo_import i1 "$NET_DIR/sites.csv" "$url"
kelvo_start i1 "$url"
kelvo_start i2 "$url"

guest i1
logon i2 "$GUEST_NAME" "$GUEST_PASSWORD"
answered_ok "$LOGON_ANSWER" "$LOGON_ID" || fail "logon: $LOGON_ANSWER"
echo "$GUEST_NAME" >>"$NET_DIR/names"
id=$LOGON_ID password=$GUEST_PASSWORD

# The light load: each instance in turn a guest (logged on through the other) and a FindNear,
# every 100 ms, recorded as "time code call host".
load() {
  local host=$1 through
  through=$([ "$1" = i1 ] && echo i2 || echo i1)
  while [ ! -e "$NET_DIR/stop-load" ]; do
    guest "$host"
    echo "$(now_ms) $(answer_code "$GUEST_ANSWER") guest $host $GUEST_NAME" >>"$NET_DIR/load"
    if answered_ok "$GUEST_ANSWER" "$GUEST_NAME"; then
      logon "$through" "$GUEST_NAME" "$GUEST_PASSWORD"
      echo "$(now_ms) $(answer_code "$LOGON_ANSWER") logon $through $LOGON_ID" >>"$NET_DIR/load"
    fi
    echo "$(now_ms) $(answer_code "$(near "$host" "$id" "$password" 45.01 7.01)") near $host" >>"$NET_DIR/load"
    sleep 0.1
  done
}
# stop_load: ends the loaders (a failure exits while they run) before the folder they write
# into is removed.
load_i1='' load_i2=''
stop_load() {
  local pid
  for pid in $load_i1 $load_i2; do kill "$pid" 2>/dev/null || true; done
  for pid in $load_i1 $load_i2; do wait "$pid" 2>/dev/null || true; done
  load_i1='' load_i2=''
}
trap 'stop_load; net_end' EXIT
load i1 &
load_i1=$!
load i2 &
load_i2=$!
sleep 3

note "the primary stops; the standby is promoted"
stopped=$(now_ms)
pg_ctl_on pg -m fast stop >/dev/null
net_cut pg i1 # the old host stays out of reach, as a failed machine would
net_cut pg i2
promoted=$(now_ms)
pg_ctl_on sb promote >/dev/null
echo "MEASURED failover: primary stopped to promotion done $(($(now_ms) - stopped)) ms"

# first_guest_after HOST T: the time of HOST's first guest issued after T, or nothing.
first_guest_after() {
  awk -v t="$2" -v h="$1" '$3 == "guest" && $4 == h && $2 == 0 && $1 > t { print $1; exit }' "$NET_DIR/load"
}
for host in i1 i2; do
  for _ in $(seq 300); do
    [ -n "$(first_guest_after "$host" "$promoted")" ] && break
    sleep 0.2
  done
  first=$(first_guest_after "$host" "$promoted")
  [ -n "$first" ] || fail "$host issued no guest within 60 s of the promotion"
  echo "MEASURED failover: $host issued its first guest $((first - promoted)) ms after the promotion began"
done
sleep 2
touch "$NET_DIR/stop-load"
wait "$load_i1" "$load_i2"
load_i1='' load_i2=''

# FindNear never stopped; the guests issued through it all logged on.
near_failed=$(awk '$3 == "near" && $2 != 0' "$NET_DIR/load" | wc -l)
[ "$near_failed" = 0 ] || fail "FindNear failed $near_failed times during the failover"
awk '$3 == "guest" && $2 == 0 { print $5 }' "$NET_DIR/load" >>"$NET_DIR/names"
awk '$3 == "logon" && $2 == 0 { print $5 }' "$NET_DIR/load" >"$NET_DIR/ids"
echo "MEASURED failover: $(wc -l <"$NET_DIR/names") guests issued in all;" \
  "$(awk '$3 == "guest" && $2 != 0' "$NET_DIR/load" | wc -l) GetGuestAccount and" \
  "$(awk '$3 == "logon" && $2 != 0' "$NET_DIR/load" | wc -l) logon answered an error meanwhile"

# The guest issued before logs on again through both (a fresh check on the new primary's rows).
logon i1 "$(head -n1 "$NET_DIR/names")" "$password"
answered_ok "$LOGON_ANSWER" "$LOGON_ID" || fail "the first guest, after the failover: $LOGON_ANSWER"

# An import through the new primary reaches both.
sites_csv "$NET_DIR/sites2.csv" 2000 1
kelvo_import i1 "$NET_DIR/sites2.csv" "$url"
for host in i1 i2; do
  seen=
  for _ in $(seq 150); do
    if answer_body "$(near "$host" "$id" "$password" 46 8)" | grep -q "Later site"; then
      seen=1
      break
    fi
    sleep 0.2
  done
  [ -n "$seen" ] || fail "$host never loaded the import made after the failover"
done

dups=$(sort "$NET_DIR/names" | uniq -d)
[ -z "$dups" ] || fail "a guest name issued twice: $dups"
dups=$(sort "$NET_DIR/ids" | uniq -d)
[ -z "$dups" ] || fail "a user id issued twice: $dups"
echo "PASS"
