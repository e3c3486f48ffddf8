# Shared by the set-up scripts: the Debian packages the build and the tests need, and the build.
# shellcheck shell=bash

ULVANE_PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-multimedia-dev libqt6svg6
  libpugixml-dev libboost-dev libsodium-dev libsqlite3-dev
  fonts-dejavu-core
)
ULVANE_TEST_PACKAGES=(xvfb xauth xdotool desktop-file-utils)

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
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]: configures and builds into DIR.
build_tree() {
  local dir=$1
  shift
  cmake -S "$ULVANE_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$dir" -j "$(nproc)"
}
