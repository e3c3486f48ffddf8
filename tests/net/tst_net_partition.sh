#!/usr/bin/env bash
# Two kelvo-service instances on hosts of their own over one PostgreSQL on a third, a client on
# a fourth; the link between an instance and the database is cut and healed. What is served
# from memory goes on; what needs the database answers return code 5 within BOUND_MS; the
# instance comes back by itself, its LISTEN too; no guest id is issued twice, and every guest
# logs on through either instance.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testnet.sh
. "$here/testnet.sh"
# shellcheck source=netfixture.sh
. "$here/netfixture.sh"

# What needs the database answers within this while the database is out of reach.
BOUND_MS=${BOUND_MS:-20000}
# Back to issuing guests, and the import made meanwhile loaded, within this of the link's return.
RECOVER_MS=${RECOVER_MS:-10000}

net_tests_begin
net_host pg 10.77.0.10
net_host i1 10.77.0.11
net_host i2 10.77.0.12
net_host cl 10.77.0.30
pg_primary pg
url="postgresql://postgres@${NET_ADDR[pg]}:$PG_PORT/kelvo"
sites_csv "$NET_DIR/sites.csv" 2000
kelvo_import i1 "$NET_DIR/sites.csv" "$url"
kelvo_start i1 "$url"
kelvo_start i2 "$url"

other() { if [ "$1" = i1 ]; then echo i2; else echo i1; fi; }

# issue HOST [THROUGH]: a guest from HOST that must be issued, logged on through THROUGH (the
# other instance unless told); every name and user id is recorded, to be checked for twins at
# the end. Sets NAME, PASSWORD, ID.
issue() {
  local through=${2:-$(other "$1")}
  guest "$1"
  answered_ok "$GUEST_ANSWER" "$GUEST_NAME" ||
    fail "GetGuestAccount on $1: $GUEST_ANSWER"
  logon "$through" "$GUEST_NAME" "$GUEST_PASSWORD"
  answered_ok "$LOGON_ANSWER" "$LOGON_ID" ||
    fail "a guest of $1 cannot log on through $through: $LOGON_ANSWER"
  NAME=$GUEST_NAME PASSWORD=$GUEST_PASSWORD ID=$LOGON_ID
  echo "$NAME" >>"$NET_DIR/names"
  echo "$ID" >>"$NET_DIR/ids"
}

# needs_database_fails WHAT ANSWER: ANSWER is code 5 within BOUND_MS.
needs_database_fails() {
  local code ms
  code=$(answer_code "$2")
  ms=$(answer_ms "$2")
  echo "MEASURED cut off: $1 answered code $code in $ms ms"
  [ "$code" = 5 ] || fail "cut off, $1 answered code $code, not 5 (after $ms ms)"
  [ "$ms" -le "$BOUND_MS" ] || fail "cut off, $1 took $ms ms, more than $BOUND_MS"
}

# until_ok MS CMD...: runs CMD every 200 ms until it succeeds; prints how long that took.
until_ok() {
  local limit=$1 started
  shift
  started=$(now_ms)
  while ! "$@"; do
    [ $(($(now_ms) - started)) -le "$limit" ] || return 1
    sleep 0.2
  done
  echo $(($(now_ms) - started))
}

issues_guest() {
  guest "$1"
  answered_ok "$GUEST_ANSWER" "$GUEST_NAME" || return 1
  echo "$GUEST_NAME" >>"$NET_DIR/names.late"
}

sees_later_site() { answer_body "$(near "$1" "$2" "$3" 46 8)" | grep -q "Later site"; }

# partition HOST: cuts HOST from the database and checks what it answers, heals and checks
# its return; the other instance serves throughout.
partition() {
  local host=$1 peer
  peer=$(other "$host")
  note "cutting $host from the database"
  issue "$peer"
  local name=$NAME password=$PASSWORD id=$ID
  local near_before group_before
  near_before=$(near "$host" "$id" "$password" 45.01 7.01)
  group_before=$(group_page "$host" "$id" "$password")
  [ "$(answer_code "$near_before")" = 0 ] || fail "FindNear on $host: $near_before"
  answer_body "$near_before" | grep -q "<location" || fail "FindNear found nothing: $near_before"

  net_cut "$host" pg
  local near_cut group_cut
  near_cut=$(near "$host" "$id" "$password" 45.01 7.01)
  group_cut=$(group_page "$host" "$id" "$password")
  echo "MEASURED cut off: FindNear $(answer_ms "$near_cut") ms, group page $(answer_ms "$group_cut") ms"
  [ "$(answer_body "$near_cut")" = "$(answer_body "$near_before")" ] ||
    fail "cut off, FindNear on $host changed: $near_cut"
  [ "$(answer_body "$group_cut")" = "$(answer_body "$group_before")" ] ||
    fail "cut off, the group page on $host changed: $(head -c 300 <<<"$group_cut")"

  # A new guest, then a first logon of a guest the cut-off instance has never seen.
  needs_database_fails "GetGuestAccount on $host" "$(call "$host" GetGuestAccount)"
  guest "$peer"
  [ "$(answer_code "$GUEST_ANSWER")" = 0 ] || fail "GetGuestAccount on $peer: $GUEST_ANSWER"
  echo "$GUEST_NAME" >>"$NET_DIR/names"
  local name2=$GUEST_NAME password2=$GUEST_PASSWORD
  needs_database_fails "a first logon on $host" "$(call "$host" logon "username=$name2" "password=$password2")"
  needs_database_fails "GetGuestAccount again on $host" "$(call "$host" GetGuestAccount)"
  # Meanwhile the other instance issues guests as ever, and an import is made.
  for _ in 1 2 3; do issue "$peer" "$peer"; done
  sites_csv "$NET_DIR/sites2.csv" 2000 "$([ "$host" = i1 ] && echo 1 || echo 0)"
  kelvo_import "$peer" "$NET_DIR/sites2.csv" "$url"
  local seen
  if [ "$host" = i1 ]; then
    seen=$(until_ok 30000 sees_later_site "$peer" "$id" "$password") ||
      fail "$peer never loaded the import"
  fi
  # Still served from memory after all that.
  [ "$(answer_code "$(near "$host" "$id" "$password" 45.01 7.01)")" = 0 ] ||
    fail "cut off, FindNear on $host stopped answering"

  net_heal "$host" pg
  note "link back"
  local back
  back=$(until_ok 60000 issues_guest "$host") || fail "$host did not issue guests within 60 s of the link's return"
  echo "MEASURED link back: $host issued a guest after $back ms"
  [ "$back" -le "$RECOVER_MS" ] || fail "$host took $back ms to issue guests again, more than $RECOVER_MS"
  if [ "$host" = i1 ]; then
    # Its LISTEN missed the import's notice: the list must come without another import.
    seen=$(until_ok 60000 sees_later_site "$host" "$id" "$password") ||
      fail "$host never loaded the import made while it was cut off"
    echo "MEASURED link back: $host loaded the import made while cut off after $seen ms (and $back ms to issue)"
    [ "$seen" -le "$RECOVER_MS" ] || fail "$host took $seen ms to load the import, more than $RECOVER_MS"
  fi
  # The guest the other issued meanwhile logs on here for the first time.
  logon "$host" "$name2" "$password2"
  answered_ok "$LOGON_ANSWER" "$LOGON_ID" ||
    fail "link back, the first logon on $host: $LOGON_ANSWER"
  echo "$LOGON_ID" >>"$NET_DIR/ids"
  : "$name"
}

for _ in 1 2; do
  issue i1
  issue i2
done
partition i1
partition i2
# Guests from both while the other is cut again, briefly, to mix the order of issue.
net_cut i2 pg
for _ in 1 2 3; do issue i1 i1; done
net_heal i2 pg
for _ in 1 2 3; do issue i2; done

cat "$NET_DIR/names.late" >>"$NET_DIR/names"
dups=$(sort "$NET_DIR/names" | uniq -d)
[ -z "$dups" ] || fail "a guest name issued twice: $dups"
dups=$(sort "$NET_DIR/ids" | uniq -d)
[ -z "$dups" ] || fail "a user id issued twice: $dups"
stored=$(pg_sql pg "SELECT count(*) - count(DISTINCT name) FROM kelvo_accounts WHERE length(hash) > 0")
[ "$stored" = 0 ] || fail "the database holds a guest name twice"
echo "PASS: $(wc -l <"$NET_DIR/names") guests, no twins"
