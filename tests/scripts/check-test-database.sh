#!/usr/bin/env bash
# The test database as CI meets it: the private cluster starts with nothing on PATH but what
# Debian's packages in scripts/common.sh bring (no python3, which no list installs), and with
# CI set a cluster that does not start fails the run instead of skipping the PostgreSQL cases.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
chmod 0755 "$work" # as root the cluster belongs to "postgres", who must enter here
trap 'bash "$root/scripts/pg-cluster.sh" remove "$work/cluster" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A failing cluster script in a copy of the scripts folder.
mkdir -p "$work/broken/scripts"
cp "$root/scripts/common.sh" "$work/broken/scripts/"
printf '#!/usr/bin/env bash\necho "cannot start" >&2\nexit 1\n' >"$work/broken/scripts/pg-cluster.sh"
in_shell() {
  # shellcheck disable=SC2016
  env "$@" bash -c '. "$ULVANE_ROOT/scripts/common.sh"; start_test_database; rc=$?; echo "rc=$rc url=${KELVO_TEST_PG_URL:-}"' 2>&1
}
if ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  out=$(in_shell -u KELVO_TEST_PG_URL -u CI ULVANE_ROOT="$work/broken")
  grep -q "rc=0 url=$" <<<"$out" || fail "outside CI a cluster that fails is skipped: $out"
  grep -q "skipped" <<<"$out" || fail "the skip is said: $out"
  out=$(in_shell -u KELVO_TEST_PG_URL CI=true ULVANE_ROOT="$work/broken")
  grep -q "rc=1 url=$" <<<"$out" || fail "with CI set a cluster that fails fails the run: $out"
else
  out=$(in_shell -u KELVO_TEST_PG_URL CI=true ULVANE_ROOT="$root")
  grep -q "rc=1" <<<"$out" || fail "with CI set and no PostgreSQL the run fails: $out"
  echo "PostgreSQL is not installed: the cluster itself is not tried"
  exit 0
fi

# Every program on PATH but python3.
mkdir -p "$work/bin"
for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  [ -d "$d" ] || continue
  for f in "$d"/*; do
    name=$(basename "$f")
    case "$name" in python*) continue ;; esac
    [ -x "$f" ] && [ ! -e "$work/bin/$name" ] && ln -s "$f" "$work/bin/$name"
  done
done
url=$(PATH="$work/bin" bash "$root/scripts/pg-cluster.sh" start "$work/cluster") ||
  fail "the cluster does not start without python3"
[[ "$url" == postgresql://*@127.0.0.1:*/kelvo ]] || fail "no URL: $url"
echo "cluster started without python3: $url"

# The suite runs on plain PostgreSQL: the test database has no PostGIS.
psqls=(/usr/lib/postgresql/*/bin/psql)
psql=${psqls[0]}
postgis=$("$psql" "$url" -tAc "SELECT count(*) FROM pg_extension WHERE extname = 'postgis'") ||
  fail "cannot ask the test database for its extensions"
[ "$postgis" = 0 ] || fail "the test database has the PostGIS extension"
echo "the test database is plain PostgreSQL"
