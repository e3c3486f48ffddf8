#!/usr/bin/env bash
# Load benchmark of kelvo-service: FindNear at random points near N synthetic sites, driven by
# wrk at 64 connections, beside the HTTP floor (/health, no database) of the same server in the
# same run. Prints requests/s, p50, p99 and server CPU time per request; asserts nothing.
#
#   bench/server/run-load.sh [--build DIR] [--sizes "10000 1000000"] [--huge] [--duration S]
#                            [--threads N]
# --huge adds 10^7 sites (several minutes and a few GB of disk).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
sizes="10000 1000000"
duration=8
threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --huge) sizes="$sizes 10000000"; shift ;;
    --duration) duration="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
service="$build/bin/kelvo-service"
sitegen="$build/bin/kelvo-bench-sites"
for tool in "$service" "$sitegen"; do
  [ -x "$tool" ] || { echo "missing $tool: build the targets kelvo-service and kelvo-bench-sites" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

encode() { # RFC 3986 percent-encoding, as the client does
  local s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) out+="$c" ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

run_wrk() { # script url -> "rps p50 p99 requests errors cpu_us_per_request"
  local before after result
  before=$(cpu_ticks "$server_pid")
  result=$(wrk -t4 -c64 -d"${duration}s" --timeout 5s -s "$1" "$2" | awk '/^RESULT/ {print $2, $3, $4, $5, $6}')
  after=$(cpu_ticks "$server_pid")
  set -- $result
  awk -v r="$1" -v p50="$2" -v p99="$3" -v n="$4" -v e="$5" -v t=$((after - before)) -v hz="$ticks_per_second" \
    'BEGIN { printf "%s %s %s %s %s %.1f\n", r, p50, p99, n, e, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

printf '%-10s %-10s %10s %10s %10s %8s %14s\n' sites endpoint "req/s" "p50 us" "p99 us" errors "CPU us/req"
for n in $sizes; do
  db="$work/sites-$n.sqlite"
  "$sitegen" "$n" "$work/sites.csv" "$work/points.txt" >"$work/ids.txt"
  start=$(date +%s.%N)
  "$service" --db "$db" --import "$work/sites.csv" >/dev/null
  import_s=$(echo "$(date +%s.%N) - $start" | bc)
  rm -f "$work/sites.csv"

  "$service" --listen 127.0.0.1:0 --db "$db" --threads "$threads" >"$work/out.txt" 2>"$work/err.txt" &
  server_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/out.txt" && break; sleep 0.1; done
  origin=$(sed -n 's/^kelvo-service listening on //p' "$work/out.txt")
  [ -n "$origin" ] || { cat "$work/err.txt" >&2; exit 1; }
  api="$origin/KelvoLocationService/location.asmx"
  account=$(curl -s "$api/GetGuestAccount?&system=Ulvane!")
  name=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' <<<"$account")
  password=$(sed -n 's:.*<password>\(.*\)</password>.*:\1:p' <<<"$account" | sed 's/&amp;/\&/g')
  userid=$(curl -s "$api/logon?username=$(encode "$name")&password=$(encode "$password")&system=Ulvane!" \
    | sed -n 's:.*<user id="\([0-9]*\)".*:\1:p')
  [ -n "$userid" ] || { echo "logon failed" >&2; exit 1; }

  near=$(KELVO_POINTS="$work/points.txt" KELVO_USERID="$userid" KELVO_PASSWORD="$(encode "$password")" \
    run_wrk "$here/findnear.lua" "$origin/")
  floor=$(run_wrk "$here/floor.lua" "$origin/health")
  read -r nr np50 np99 _ ne ncpu <<<"$near"
  read -r fr fp50 fp99 _ fe fcpu <<<"$floor"
  printf '%-10s %-10s %10s %10s %10s %8s %14s\n' "$n" FindNear "$nr" "$np50" "$np99" "$ne" "$ncpu"
  printf '%-10s %-10s %10s %10s %10s %8s %14s\n' "$n" floor "$fr" "$fp50" "$fp99" "$fe" "$fcpu"
  awk -v a="$fr" -v b="$nr" -v ca="$fcpu" -v cb="$ncpu" -v imp="$import_s" \
    'BEGIN { printf "           floor/FindNear: %.2fx requests/s, FindNear CPU minus floor: %.1f us; import %.1f s\n", a / b, cb - ca, imp }'
  sed 's/^/           /' "$work/ids.txt"
  kill -0 "$server_pid" 2>/dev/null || { echo "kelvo-service ended during the run:" >&2; cat "$work/err.txt" >&2; }
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; server_pid=""
  rm -f "$db" "$db-wal" "$db-shm"
done
