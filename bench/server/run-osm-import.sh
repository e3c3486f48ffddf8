#!/usr/bin/env bash
# The OpenStreetMap import beside what osmium-tool needs to read the same file: a synthetic
# extract (make_synthetic_osm: NODES nodes on named ways, MATCHING of them sites), imported into
# a fresh SQLite database (and PostgreSQL with --pg-url), timed against `osmium tags-filter` for
# the same tags over the same file in the same run; the import's peak resident memory; the read
# alone (a kind table that matches nothing, so nothing is written); and a second import of the
# same file over the first (every site found again). Asserts nothing.
#
#   bench/server/run-osm-import.sh [--build DIR] [--nodes N] [--matching M] [--pg-url URL]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
nodes=5000000
matching=100000
pg_url=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --nodes) nodes="$2"; shift 2 ;;
    --matching) matching="$2"; shift 2 ;;
    --pg-url) pg_url="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
command -v osmium >/dev/null || { echo "osmium (Debian osmium-tool) is needed" >&2; exit 1; }
bin="$build/bin"
work=$(mktemp -d /tmp/kelvo-osm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# seconds and peak KiB of a command, as "S KIB"
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  tail -n 1 "$work/time"
}

"$bin/make_synthetic_osm" "$work/x.osm.pbf" "$nodes" "$matching"
echo "extract: $nodes nodes, $matching sites, $(du -h "$work/x.osm.pbf" | cut -f1)"
read -r filter_s filter_kib < <(measure osmium tags-filter "$work/x.osm.pbf" n/highway=stop \
  n/highway=speed_camera n/railway=level_crossing -o "$work/f.osm.pbf" -O)
echo "nothing=here | X | 2" > "$work/none.txt"
read -r read_s read_kib < <(measure "$bin/kelvo-service" --db "$work/none.sqlite" \
  --import-osm "$work/x.osm.pbf" --kinds "$work/none.txt")
read -r sqlite_s sqlite_kib < <(measure "$bin/kelvo-service" --db "$work/x.sqlite" \
  --import-osm "$work/x.osm.pbf")
read -r again_s again_kib < <(measure "$bin/kelvo-service" --db "$work/x.sqlite" \
  --import-osm "$work/x.osm.pbf")
printf '%-44s %8s s %8s MiB\n' "osmium tags-filter (the anchor)" "$filter_s" "$((filter_kib / 1024))"
printf '%-44s %8s s %8s MiB  (%.1fx the anchor)\n' "read alone (no site matches)" "$read_s" \
  "$((read_kib / 1024))" "$(echo "$read_s / $filter_s" | bc -l)"
printf '%-44s %8s s %8s MiB  (%.1fx the anchor)\n' "--import-osm into SQLite" "$sqlite_s" \
  "$((sqlite_kib / 1024))" "$(echo "$sqlite_s / $filter_s" | bc -l)"
printf '%-44s %8s s %8s MiB\n' "the same again (every site kept)" "$again_s" "$((again_kib / 1024))"
if [ -n "$pg_url" ]; then
  read -r pg_s pg_kib < <(measure "$bin/kelvo-service" --db "$pg_url" --import-osm "$work/x.osm.pbf")
  printf '%-44s %8s s %8s MiB\n' "--import-osm into PostgreSQL" "$pg_s" "$((pg_kib / 1024))"
fi
