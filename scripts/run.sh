#!/usr/bin/env bash
# Installs what the build needs, builds, and runs Ulvane against the bundled location service
# (with its demo sites) and the GPS simulator walking past them. Closing the window stops all.
set -euo pipefail
ULVANE_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$ULVANE_ROOT/scripts/common.sh"

ensure_packages "${ULVANE_PACKAGES[@]}"
build_dir=${ULVANE_BUILD_DIR:-$ULVANE_ROOT/build}
build_tree "$build_dir" -DULVANE_BUILD_TESTS=OFF -DULVANE_BUILD_BENCH=OFF

port=${ULVANE_DEMO_PORT:-8765}
demo=$build_dir/demo
mkdir -p "$demo/config/Ulvane"
cat > "$demo/config/Ulvane/Ulvane.ini" <<INI
[Service]
Origin=http://127.0.0.1:$port

[Serial]
COM1=$demo/gps
INI

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

"$build_dir/bin/kelvo-service" --listen "127.0.0.1:$port" --db "$demo/sites.sqlite" --demo \
  > "$demo/kelvo-service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  grep -q 'listening' "$demo/kelvo-service.log" 2>/dev/null && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "kelvo-service did not start (is port $port in use? set ULVANE_DEMO_PORT):" >&2
    cat "$demo/kelvo-service.log" >&2
    exit 1
  fi
  sleep 0.1
done

"$build_dir/bin/gps-sim" --route "$ULVANE_ROOT/resources/demo-route.txt" --link "$demo/gps" \
  > "$demo/gps-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -e "$demo/gps" ] && break; sleep 0.1; done

echo "Ulvane is starting. Tick \"Enable read from GPS Device\" to follow the simulated receiver,"
echo "or press \"Simulate Location\" to stand at a listed site."
# The demo's alerts go into a history of its own, not the user's.
XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data "$build_dir/bin/ulvane"
