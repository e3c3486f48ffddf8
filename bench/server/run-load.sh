#!/usr/bin/env bash
# Load benchmark of kelvo-service: FindNear on N synthetic sites, driven by wrk, beside the HTTP
# floor (/health, no database) of the same server in the same run, on two query mixes: "near"
# (every point within 800 ft of a site) and "drive" (points along random drives through the
# sites' area, one every 100 ft, most of which find nothing). Each instance runs on two cores of
# its own (taskset), wrk on others. With
# --backend all (the default) the same sites and the same query mix go, one after another in
# one run, to: SQLite, PostgreSQL + PostGIS, and two instances over the same PostGIS database
# (a wrk per instance, half the connections each: what a load balancer in front would do).
# Prints requests/s, p50, p99, CPU time per request (the service's, and the database server's
# for PostGIS), each FindNear's share of its floor, the ratios between the backends, the time to
# import (with its peak resident memory), the time until a started server listens (it loads the
# list first) and its resident memory; with --reload, the same file imported again while the
# server runs, and the time from the import's commit until the server says it answers from the
# new list (and its resident memory then). Asserts nothing.
#
#   bench/server/run-load.sh [--build DIR] [--backend sqlite|postgis|all] [--sizes "N ..."]
#                            [--huge] [--duration S] [--threads N] [--connections C]
#                            [--pg-url URL] [--server-cpus "LIST LIST"] [--wrk-cpus LIST]
#                            [--reload] [--data DIR]
# --data keeps the synthetic sites and points in DIR (made there once per size, used again by
# later runs: making 10^7 takes minutes). Sizes default to 10^6 sites; --huge adds 10^7 (several minutes and a few GB of disk).
# PostGIS runs on a private cluster made for the run (scripts/pg-cluster.sh), unless --pg-url
# names a database to use (its kelvo_sites table is replaced).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
build="$root/build"
backend=all
sizes="1000000"
duration=8
threads=2
connections=64
pg_url=""
server_cpus="0,1 2,3" # the first instance's cores, the second's
# wrk on every core the instances do not use: with fewer, two instances starve it
wrk_cpus="4-$(( $(nproc) > 5 ? $(nproc) - 1 : 4 ))"
reload=""
data=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --backend) backend="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --huge) sizes="$sizes 10000000"; shift ;;
    --duration) duration="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --pg-url) pg_url="$2"; shift 2 ;;
    --server-cpus) server_cpus="$2"; shift 2 ;;
    --wrk-cpus) wrk_cpus="$2"; shift 2 ;;
    --reload) reload=1; shift ;;
    --data) data="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case "$backend" in
  sqlite) runs="sqlite" ;;
  postgis) runs="postgis postgis-x2" ;;
  all) runs="sqlite postgis postgis-x2" ;;
  *) echo "--backend wants sqlite, postgis or all" >&2; exit 2 ;;
esac
read -r -a instance_cpus <<<"$server_cpus"
[ "${#instance_cpus[@]}" -ge 2 ] || { echo "--server-cpus wants two core lists" >&2; exit 2; }
service="$build/bin/kelvo-service"
sitegen="$build/bin/kelvo-bench-sites"
for tool in "$service" "$sitegen"; do
  [ -x "$tool" ] || { echo "missing $tool: build the targets kelvo-service and kelvo-bench-sites" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 0755 "$work" # as root, the private cluster belongs to "postgres", who must enter here
server_pids=()
own_cluster=""
stop_services() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}
cleanup() {
  stop_services
  [ -n "$own_cluster" ] && bash "$root/scripts/pg-cluster.sh" remove "$own_cluster" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if [[ " $runs " == *" postgis "* ]] && [ -z "$pg_url" ]; then
  own_cluster="$work/cluster"
  pg_url=$(KELVO_PG_SETTINGS="shared_buffers = 2GB
effective_cache_size = 8GB
max_parallel_workers_per_gather = 0
jit = off" bash "$root/scripts/pg-cluster.sh" start "$own_cluster")
fi

# shellcheck source=../lib.sh
. "$here/../lib.sh"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { # PID... -> their user + system ticks
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
db_pids() { # the PostgreSQL server processes of the private cluster, when it is ours; one a line
  [ -n "$own_cluster" ] || return 0
  local postmaster
  postmaster=$(head -1 "$own_cluster/data/postmaster.pid")
  echo "$postmaster"
  pgrep -P "$postmaster" || true
}
db_cpu_ticks() { # -> the user + system ticks of db_pids
  local pids
  mapfile -t pids < <(db_pids)
  cpu_ticks "${pids[@]}"
}

# start_service DB: one more kelvo-service over DB; its origin goes to $origin.
start_service() {
  local out="$work/out-${#server_pids[@]}.txt" err="$work/err-${#server_pids[@]}.txt"
  local began
  began=$(date +%s.%N)
  taskset -c "${instance_cpus[${#server_pids[@]}]}" \
    "$service" --listen 127.0.0.1:0 --db "$1" --threads "$threads" >"$out" 2>"$err" &
  server_pids+=($!)
  for _ in $(seq 3000); do grep -q listening "$out" && break; sleep 0.1; done
  started=$(echo "$(date +%s.%N) - $began" | bc)
  origin=$(sed -n 's/^kelvo-service listening on //p' "$out")
  [ -n "$origin" ] || { cat "$err" >&2; exit 1; }
}

# logon ORIGIN: a guest for the run in $userid / $password.
logon() {
  local api="$1/KelvoLocationService/location.asmx" account name
  account=$(curl -s "$api/GetGuestAccount?&system=Ulvane!")
  name=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' <<<"$account")
  password=$(sed -n 's:.*<password>\(.*\)</password>.*:\1:p' <<<"$account" | sed 's/&amp;/\&/g')
  userid=$(curl -s "$api/logon?username=$(encode "$name")&password=$(encode "$password")&system=Ulvane!" \
    | sed -n 's:.*<user id="\([0-9]*\)".*:\1:p')
  [ -n "$userid" ] || { echo "logon failed" >&2; exit 1; }
}

list_version() { # DB -> the version of its site list, which an import's commit moves
  case "$1" in
    postgres*) psql "$1" -Atqc "SELECT version FROM kelvo_site_list" 2>/dev/null ;;
    *) sqlite3 "$1" "SELECT version FROM site_list" 2>/dev/null ;;
  esac
}

resident_mib() { # PID -> its resident memory in MiB
  awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"
}

# measure SCRIPT PATH POINTS ORIGIN... -> "rps p50 p99 requests errors service_cpu_us db_cpu_us": a wrk
# per origin at once, the connections shared out; requests/s summed, p50 averaged, p99 the worst.
measure() {
  local script="$1" path="$2" points="$3"
  shift 3
  local n=$# each=$((connections / $#)) i=0 origin_ before db_before after db_after wrk_pids=()
  [ "$each" -ge 1 ] || each=1
  before=$(cpu_ticks "${server_pids[@]}")
  db_before=$(db_cpu_ticks)
  for origin_ in "$@"; do
    KELVO_POINTS="$points" KELVO_USERID="$userid" KELVO_PASSWORD="$(encode "$password")" \
      taskset -c "$wrk_cpus" wrk -t"$(( each < 4 ? each : 4 ))" -c"$each" -d"${duration}s" --timeout 5s -s "$script" "$origin_$path" \
      >"$work/wrk-$i.txt" &
    wrk_pids+=($!)
    i=$((i + 1))
  done
  wait "${wrk_pids[@]}"
  after=$(cpu_ticks "${server_pids[@]}")
  db_after=$(db_cpu_ticks)
  cat "$work"/wrk-*.txt | awk -v n="$n" -v t=$((after - before)) -v d=$((db_after - db_before)) \
    -v hz="$ticks_per_second" '
    /^RESULT/ { r += $2; p50 += $3; if ($4 > p99) p99 = $4; req += $5; e += $6 }
    END { printf "%.0f %.1f %.1f %d %d %.1f %.1f\n", r, p50 / n, p99, req, e,
          (req > 0 ? t / hz * 1e6 / req : 0), (req > 0 ? d / hz * 1e6 / req : 0) }'
  rm -f "$work"/wrk-*.txt
}

row() { # label endpoint "measure output"
  local r p50 p99 n e cpu dbcpu
  read -r r p50 p99 n e cpu dbcpu <<<"$3"
  printf '%-10s %-11s %-14s %10s %9s %9s %7s %10s %10s\n' "$size" "$1" "$2" "$r" "$p50" "$p99" "$e" "$cpu" \
    "$( [ "$1" = sqlite ] && echo - || echo "$dbcpu")"
}

printf '%-10s %-11s %-14s %10s %9s %9s %7s %10s %10s\n' sites backend endpoint "req/s" "p50 us" "p99 us" errors \
  "svc us/req" "db us/req"
for size in $sizes; do
  if [ -n "$data" ]; then
    mkdir -p "$data/$size"
    [ -s "$data/$size/ids.txt" ] || "$sitegen" "$size" "$data/$size/sites.csv" "$data/$size/points.txt" \
      "$data/$size/drive.txt" >"$data/$size/ids.txt"
    for f in sites.csv points.txt drive.txt ids.txt; do ln -sf "$data/$size/$f" "$work/$f"; done
  else
    "$sitegen" "$size" "$work/sites.csv" "$work/points.txt" "$work/drive.txt" >"$work/ids.txt"
  fi
  declare -A rps=() p50s=() imports=() import_mib=() floors=() drives=() starts=() memory=() reloads=()
  for run in $runs; do
    case "$run" in
      sqlite) db="$work/sites-$size.sqlite" ;;
      *) db="$pg_url" ;;
    esac
    if [ "$run" != postgis-x2 ]; then
      start=$(date +%s.%N)
      /usr/bin/time -f %M -o "$work/import-kib.txt" "$service" --db "$db" --import "$work/sites.csv" >/dev/null
      imports[$run]=$(echo "$(date +%s.%N) - $start" | bc)
      import_mib[$run]=$(awk '{ printf "%.0f", $1 / 1024 }' "$work/import-kib.txt")
    fi
    start_service "$db"
    origins=("$origin")
    if [ "$run" = postgis-x2 ]; then
      start_service "$db"
      origins+=("$origin")
    fi
    starts[$run]=$started
    memory[$run]=$(resident_mib "${server_pids[0]}")
    logon "${origins[0]}" # a guest issued by the first instance serves on every one
    near=$(measure "$here/findnear.lua" / "$work/points.txt" "${origins[@]}")
    row "$run" "FindNear near" "$near"
    read -r "rps[$run]" "p50s[$run]" _ <<<"$near"
    drive=$(measure "$here/findnear.lua" / "$work/drive.txt" "${origins[@]}")
    row "$run" "FindNear drive" "$drive"
    read -r "drives[$run]" _ <<<"$drive"
    if [ "$run" != postgis-x2 ]; then
      floor=$(measure "$here/floor.lua" /health "" "${origins[@]}")
      row "$run" floor "$floor"
      read -r "floors[$run]" _ <<<"$floor"
    fi
    if [ -n "$reload" ] && [ "$run" != postgis-x2 ]; then
      # From the import's commit (the moment the list's version moves, watched from outside
      # every 20 ms) to the running server's word that it answers from the new list.
      before_version=$(list_version "$db")
      "$service" --db "$db" --import "$work/sites.csv" >/dev/null &
      import_pid=$!
      committed=""
      while [ -z "$committed" ]; do
        ended=""
        kill -0 "$import_pid" 2>/dev/null || ended=1
        if [ "$(list_version "$db")" != "$before_version" ]; then
          committed=$(date +%s.%N)
        elif [ -n "$ended" ]; then
          echo "the import ended without replacing the list" >&2
          exit 1
        fi
        sleep 0.02
      done
      for _ in $(seq 30000); do grep -q "site list reloaded" "$work/err-0.txt" && break; sleep 0.02; done
      seen=$(date +%s.%N)
      wait "$import_pid"
      reloads[$run]="$(printf "%.2f" "$(echo "$seen - $committed" | bc)") s after the import's commit, then resident $(resident_mib "${server_pids[0]}") MiB"
    fi
    for pid in "${server_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || { echo "kelvo-service ended during the run:" >&2; cat "$work"/err-*.txt >&2; }
    done
    stop_services
    [ "$run" = sqlite ] && rm -f "$db" "$db-wal" "$db-shm"
  done
  for run in $runs; do
    [ -n "${imports[$run]:-}" ] && printf '           import into %s: %.1f s, peak resident %s MiB\n' "$run" \
      "${imports[$run]}" "${import_mib[$run]}"
    [ -n "${reloads[$run]:-}" ] && printf '           %s: the import seen by the running server %s\n' "$run" "${reloads[$run]}"
    printf '           %s: listening %.1f s after start, resident %s MiB\n' "$run" "${starts[$run]}" \
      "${memory[$run]}"
    [ -n "${floors[$run]:-}" ] && awk -v n="${rps[$run]}" -v d="${drives[$run]}" -v f="${floors[$run]}" -v l="$run" \
      'BEGIN { printf "           %s FindNear / floor: near %.2f, drive %.2f\n", l, n / f, d / f }'
  done
  ratio() { awk -v a="${rps[$1]:-0}" -v b="${rps[$2]:-0}" -v pa="${p50s[$1]:-0}" -v pb="${p50s[$2]:-0}" -v l="$3" \
    'BEGIN { if (a > 0 && b > 0) printf "           %s: %.2fx requests/s, p50 %.2fx\n", l, a / b, pa / pb }'; }
  ratio postgis sqlite "PostGIS / SQLite"
  ratio postgis-x2 postgis "two PostGIS instances / one"
  awk -v a="${drives[postgis-x2]:-0}" -v b="${drives[postgis]:-0}" \
    'BEGIN { if (a > 0 && b > 0) printf "           two PostGIS instances / one, drive: %.2fx requests/s\n", a / b }'
  ratio postgis-x2 sqlite "two PostGIS instances / SQLite"
  sed 's/^/           /' "$work/ids.txt"
  rm -f "$work/sites.csv"
  unset rps p50s imports import_mib floors drives starts memory reloads
done
