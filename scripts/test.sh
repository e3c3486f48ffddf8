#!/usr/bin/env bash
# Installs what the build needs, builds into build/, and runs every test; the PostgreSQL cases on
# a private PostgreSQL cluster, started here and removed on exit.
set -euo pipefail
ULVANE_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$ULVANE_ROOT/scripts/common.sh"

ensure_packages "${ULVANE_PACKAGES[@]}" "${ULVANE_TEST_PACKAGES[@]}"
build_dir=${ULVANE_BUILD_DIR:-$ULVANE_ROOT/build}
build_tree "$build_dir" "$@"
trap stop_test_database EXIT
start_test_database
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
