# Shared by the set-up scripts: the Debian packages the build and the tests need, and the build.
# shellcheck shell=bash

# shellcheck disable=SC2034 # read by the scripts that source this one
ULVANE_PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-multimedia-dev libqt6svg6
  libpugixml-dev libboost-dev libsodium-dev libsqlite3-dev libpq-dev libsystemd-dev
  # OpenStreetMap extracts: libosmium reads PBF (zlib) and XML (expat), .osm.bz2 with bzip2.
  libosmium2-dev libprotozero-dev zlib1g-dev libbz2-dev libexpat1-dev
  libxcb1-dev
  fonts-dejavu-core
  # The spoken warning; Debian's Qt6TextToSpeech CMake package needs Qt6QmlIntegration.
  qt6-speech-dev qt6-declarative-dev qt6-speech-speechd-plugin qt6-speech-flite-plugin
  # The translations: lrelease and lupdate; Qt's own texts in those languages.
  qt6-l10n-tools qt6-translations-l10n
)
# The PostgreSQL cases run on a private cluster of plain PostgreSQL (scripts/pg-cluster.sh);
# PostGIS only for the one case that an older database, which has the extension, still serves.
ULVANE_TEST_PACKAGES=(xvfb xauth xdotool desktop-file-utils postgresql-15 postgresql-15-postgis-3
  dbus dunst libxml2-utils) # a private session bus with a real notification daemon; GPX schema checks
ULVANE_TEST_PACKAGES+=(osmium-tool) # the OSM import's fixtures, written as XML, made into PBF
ULVANE_TEST_PACKAGES+=(gpsd gpsd-clients) # a real gpsd, started by the tests on ports of their own
ULVANE_TEST_PACKAGES+=(pulseaudio pulseaudio-utils) # a private PulseAudio null sink, recorded by parec
ULVANE_TEST_PACKAGES+=(haproxy) # a real load balancer in front of two instances while one stops
# The packaging checks: the Debian packages (CPack runs dpkg-shlibdeps and file), the manual
# pages, the systemd unit, the AppStream data and the metrics.
ULVANE_TEST_PACKAGES+=(dpkg-dev file lintian groff-base man-db systemd appstream prometheus)
# The test network (tests/net): hosts as namespaces, cut and made lossy by nftables, slowed by
# vde's wirefilter; curl as their client; shellcheck for its scripts.
ULVANE_TEST_PACKAGES+=(iproute2 nftables vde-switch vde-wirefilter curl shellcheck)

# ensure_packages PKG...: installs what is missing (as root), or says what to run and stops.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Ulvane needs these Debian packages, which are not installed:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    echo "Run that line (or run this script as root), then run this script again." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  # Wait for another package manager (an unattended upgrade, say) rather than fail at its lock.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}

# no_test_database REASON: outside CI the PostgreSQL cases are skipped; in CI (CI set) a run
# without them must not pass, so the caller fails.
no_test_database() {
  if [ -n "${CI:-}" ]; then
    echo "$1: CI runs the PostgreSQL test cases, so this run fails" >&2
    return 1
  fi
  echo "$1: the PostgreSQL test cases are skipped" >&2
  return 0
}

# start_test_database: starts a private PostgreSQL cluster for the tests (when PostgreSQL is
# installed) and exports KELVO_TEST_PG_URL; the caller stops it with stop_test_database (trap).
# Returns non-zero when CI is set and the cluster cannot start.
start_test_database() {
  if [ -n "${KELVO_TEST_PG_URL:-}" ]; then
    return 0 # one given from outside
  fi
  if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
    no_test_database "PostgreSQL is not installed"
    return
  fi
  ULVANE_PG_DIR=$(mktemp -d /tmp/ulvane-pg.XXXXXX)
  chmod 0755 "$ULVANE_PG_DIR" # as root, the cluster belongs to "postgres", who must enter here
  if KELVO_TEST_PG_URL=$(bash "$ULVANE_ROOT/scripts/pg-cluster.sh" start "$ULVANE_PG_DIR/cluster"); then
    export KELVO_TEST_PG_URL
    echo "Test database: $KELVO_TEST_PG_URL"
  else
    unset KELVO_TEST_PG_URL
    no_test_database "The test database did not start"
  fi
}

stop_test_database() {
  if [ -n "${ULVANE_PG_DIR:-}" ]; then
    (cd / && bash "$ULVANE_ROOT/scripts/pg-cluster.sh" remove "$ULVANE_PG_DIR/cluster") || true # postgres may not enter the caller's folder
    rm -rf "$ULVANE_PG_DIR"
    ULVANE_PG_DIR=
  fi
}

# build DIR [cmake options...]: configures and builds into DIR; in CI with warnings as errors.
build_tree() {
  local dir=$1
  shift
  local strict=()
  [ -n "${CI:-}" ] && strict=(-DULVANE_WERROR=ON)
  cmake -S "$ULVANE_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${strict[@]}" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
