#!/usr/bin/env bash
# Soak of kelvo-service: 64 connections of FindNear and logon mixed (one logon in eight) for
# 60 s, or 10 minutes with --long, while 1000 idle connections are held open beside them.
# The server's resident memory (VmRSS) is sampled every second. Prints the request and error
# counts and the RSS at launch, at the start of the load, its maximum, at the end and the
# growth; asserts nothing.
#
#   bench/soak/run-soak.sh [--long] [--duration S] [--build DIR] [--idle N] [--sites N]
#                          [--threads N]
# Needs the targets kelvo-service, kelvo-bench-sites and kelvo-soak-idle, and wrk and curl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
duration=60
idle=1000
sites=10000
threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --long) duration=600; shift ;;
    --duration) duration="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --sites) sites="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
service="$build/bin/kelvo-service"
sitegen="$build/bin/kelvo-bench-sites"
idler="$build/bin/kelvo-soak-idle"
for tool in "$service" "$sitegen" "$idler"; do
  [ -x "$tool" ] || { echo "missing $tool: build kelvo-service, kelvo-bench-sites and kelvo-soak-idle" >&2; exit 1; }
done
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)" >&2; exit 1; }
done

# The server holds the idle and the busy connections at once; each needs a descriptor.
want=$((idle + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$want" ] ||
  echo "note: only $(ulimit -n) descriptors allowed; $want wanted" >&2

work="$(mktemp -d)"
server_pid="" sampler_pid="" idler_pid=""
cleanup() {
  for pid in "$sampler_pid" "$idler_pid" "$server_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../lib.sh
. "$here/../lib.sh"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

db="$work/soak.sqlite"
"$sitegen" "$sites" "$work/sites.csv" "$work/points.txt" >/dev/null
"$service" --db "$db" --import "$work/sites.csv" >/dev/null
rm -f "$work/sites.csv"

"$service" --listen 127.0.0.1:0 --db "$db" --threads "$threads" >"$work/out.txt" 2>"$work/err.txt" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/out.txt" && break; sleep 0.1; done
origin=$(sed -n 's/^kelvo-service listening on //p' "$work/out.txt")
[ -n "$origin" ] || { cat "$work/err.txt" >&2; exit 1; }
port="${origin##*:}"
rss_launch=$(rss "$server_pid")

api="$origin/KelvoLocationService/location.asmx"
account=$(curl -s "$api/GetGuestAccount?&system=Ulvane!")
name=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' <<<"$account")
password=$(sed -n 's:.*<password>\(.*\)</password>.*:\1:p' <<<"$account" | sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g')
userid=$(curl -s "$api/logon?username=$(encode "$name")&password=$(encode "$password")&system=Ulvane!" \
  | sed -n 's:.*<user id="\([0-9]*\)".*:\1:p')
[ -n "$userid" ] || { echo "logon failed" >&2; exit 1; }

(while kill -0 "$server_pid" 2>/dev/null; do rss "$server_pid"; sleep 1; done) >"$work/rss.txt" &
sampler_pid=$!
"$idler" 127.0.0.1 "$port" "$idle" $((duration + 4)) >"$work/idle.txt" &
idler_pid=$!
sleep 2 # the idle connections are up before the load begins
rss_start=$(rss "$server_pid")

result=$(KELVO_POINTS="$work/points.txt" KELVO_USERID="$userid" KELVO_NAME="$(encode "$name")" \
  KELVO_PASSWORD="$(encode "$password")" \
  wrk -t4 -c64 -d"${duration}s" --timeout 5s -s "$here/soak.lua" "$origin/" | awk '/^RESULT/ {$1 = ""; print}')
rss_end=$(rss "$server_pid")
wait "$idler_pid" || true
idler_pid=""
alive=yes
kill -0 "$server_pid" 2>/dev/null || alive=no
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""

read -r requests rps p50 p99 e_connect e_read e_write e_timeout e_status e_code logons <<<"$result"
read -r _ held fewest reopened failed <"$work/idle.txt"
rss_max=$(sort -n "$work/rss.txt" | tail -1)
samples=$(wc -l <"$work/rss.txt")
rss_half=$(sed -n "$((samples / 2 + 1))p" "$work/rss.txt")
errors=$((e_connect + e_read + e_write + e_timeout + e_status + e_code))

echo "kelvo-service soak: ${duration} s, 64 connections (FindNear, one logon in eight), $idle idle connections,"
echo "  $sites sites, $threads server threads, $(nproc) CPUs"
printf '  requests  %d (%s/s; %d logons), p50 %s us, p99 %s us\n' "$requests" "$rps" "$logons" "$p50" "$p99"
printf '  errors    %d: connect %d, read %d, write %d, timeout %d, HTTP not 200 %d, returncode not 0 %d\n' \
  "$errors" "$e_connect" "$e_read" "$e_write" "$e_timeout" "$e_status" "$e_code"
printf '  idle      %d held; fewest open once all were up %d; reopened after the server closed them %d; failed connects %d\n' \
  "$held" "$fewest" "$reopened" "$failed"
printf '  RSS KiB   launch %d, start %d, max %d, end %d; growth %+d KiB (%+.1f%%), second half %+d KiB\n' \
  "$rss_launch" "$rss_start" "$rss_max" "$rss_end" $((rss_end - rss_start)) \
  "$(awk -v a="$rss_start" -v b="$rss_end" 'BEGIN { print (a > 0 ? (b - a) * 100 / a : 0) }')" \
  $((rss_end - rss_half))
if [ "$alive" = no ]; then
  echo "  kelvo-service ended during the run:" >&2
  cat "$work/err.txt" >&2
fi
grep -v '^GET ' "$work/err.txt" | head -5 | sed 's/^/  server said: /' || true
