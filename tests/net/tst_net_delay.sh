#!/usr/bin/env bash
# Two instances whose database sits behind a slow, lossy link (wirefilter: 200 ms +- 50 ms each
# round trip; nftables: 2 % of the packets lost each way). Measures GetGuestAccount and logon
# (p50, p99), on a plain link and then on the slow one; FindNear, served from memory, answers
# the same, byte for byte. Timings are printed, not asserted: only the answers are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testnet.sh
. "$here/testnet.sh"
# shellcheck source=netfixture.sh
. "$here/netfixture.sh"

ROUNDS=${ROUNDS:-40} # guests per instance and link
PARALLEL=4

net_tests_begin
net_host pg 10.77.0.10 filtered
net_host i1 10.77.0.11
net_host i2 10.77.0.12
net_host cl 10.77.0.30
pg_primary pg
url="postgresql://postgres@${NET_ADDR[pg]}:$PG_PORT/kelvo"
sites_csv "$NET_DIR/sites.csv" 2000
kelvo_import i1 "$NET_DIR/sites.csv" "$url"
kelvo_start i1 "$url"
kelvo_start i2 "$url"

# one_guest HOST THROUGH OUT: a guest from HOST logged on through THROUGH; appends
# "guest_ms logon_ms name id" to OUT, or "fail ..." with the answers.
one_guest() {
  guest "$1"
  if ! answered_ok "$GUEST_ANSWER" "$GUEST_NAME"; then
    echo "fail GetGuestAccount: $GUEST_ANSWER" | tr '\n' ' ' >>"$3"
    echo >>"$3"
    return 0
  fi
  logon "$2" "$GUEST_NAME" "$GUEST_PASSWORD"
  if ! answered_ok "$LOGON_ANSWER" "$LOGON_ID"; then
    echo "fail logon: $LOGON_ANSWER" | tr '\n' ' ' >>"$3"
    echo >>"$3"
    return 0
  fi
  echo "$(answer_ms "$GUEST_ANSWER") $(answer_ms "$LOGON_ANSWER") $GUEST_NAME $LOGON_ID" >>"$3"
}

# measure LABEL: ROUNDS guests from each instance, PARALLEL at a time, each logged on through
# the other; prints p50 and p99 of both calls.
measure() {
  local label=$1 out="$NET_DIR/times-$1" i pids
  : >"$out"
  for ((i = 0; i < ROUNDS; i += PARALLEL / 2)); do
    pids=()
    for _ in $(seq $((PARALLEL / 2))); do
      one_guest i1 i2 "$out" &
      pids+=($!)
      one_guest i2 i1 "$out" &
      pids+=($!)
    done
    wait "${pids[@]}" # not the instances, which are children too
  done
  if grep -q '^fail' "$out"; then
    grep '^fail' "$out" >&2
    fail "$label: a call failed"
  fi
  cut -d' ' -f1 "$out" >"$out.guest"
  cut -d' ' -f2 "$out" >"$out.logon"
  cut -d' ' -f3 "$out" >>"$NET_DIR/names"
  cut -d' ' -f4 "$out" >>"$NET_DIR/ids"
  echo "MEASURED $label: GetGuestAccount p50 $(percentile 50 "$out.guest") ms, p99 $(percentile 99 "$out.guest") ms;" \
    "logon p50 $(percentile 50 "$out.logon") ms, p99 $(percentile 99 "$out.logon") ms ($(wc -l <"$out") of each)"
}

# near_times LABEL ID PASSWORD: 50 FindNear on each instance, each answer the same as the first
# one; prints p50 and p99.
near_times() {
  local label=$1 out="$NET_DIR/near-$1" host answer
  : >"$out"
  for host in i1 i2; do
    for _ in $(seq 50); do
      answer=$(near "$host" "$2" "$3" 45.01 7.01)
      [ "$(answer_body "$answer")" = "$reference" ] || fail "$label: FindNear on $host changed: $answer"
      answer_ms "$answer" >>"$out"
    done
  done
  echo "MEASURED $label: FindNear p50 $(percentile 50 "$out") ms, p99 $(percentile 99 "$out") ms"
}

guest i1
logon i2 "$GUEST_NAME" "$GUEST_PASSWORD"
answered_ok "$LOGON_ANSWER" "$LOGON_ID" || fail "logon: $LOGON_ANSWER"
id=$LOGON_ID password=$GUEST_PASSWORD
first=$(near i1 "$id" "$password" 45.01 7.01)
answered_ok "$first" || fail "FindNear: $first"
reference=$(answer_body "$first")
grep -q "<location" <<<"$reference" || fail "FindNear found nothing: $first"

note "plain link"
measure plain
near_times plain "$id" "$password"

note "200 ms +- 50 ms and 2 % loss between the instances and the database"
net_delay pg 200 50
net_loss pg 2
measure slow
near_times slow "$id" "$password"
net_loss pg 0
net_delay pg 0

dups=$(sort "$NET_DIR/names" | uniq -d)
[ -z "$dups" ] || fail "a guest name issued twice: $dups"
dups=$(sort "$NET_DIR/ids" | uniq -d)
[ -z "$dups" ] || fail "a user id issued twice: $dups"
echo "PASS"
