#!/usr/bin/env bash
# Makes the pictures of the README and the AppStream data from the real program: docs/main-window.png
# and docs/alert.png, 700x420 each. Ulvane runs under a virtual X display (Xvfb, no window
# manager, so the window sits at the top left without a frame) against kelvo-service with its demo
# sites and gps-sim standing 159 feet south of the demo's "Old Mill Crossing". The script ticks
# "Enable read from GPS Device", takes the warning, presses OK and takes the main window with the
# site's picture. The text is in Liberation Sans, the program's first choice of face and the one a
# Debian desktop has (fonts-liberation2; fetched with apt-get download into a private font set
# when it is not installed), so the pictures do not depend on the fonts of the machine that makes
# them. Needs xvfb, xdotool and imagemagick (installed when missing, as run.sh does), and unshare
# (util-linux) for the receiver's name (below); uses the programs in build/bin/ (ULVANE_BUILD_DIR),
# building them first. Not part of the tests.
#
#   bash scripts/screenshots.sh [OUTPUT_DIR]      # OUTPUT_DIR defaults to docs/
set -euo pipefail
ULVANE_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$ULVANE_ROOT/scripts/common.sh"

out=$(realpath -m "${1:-$ULVANE_ROOT/docs}")
ensure_packages "${ULVANE_PACKAGES[@]}" xvfb xdotool imagemagick
# ImageMagick's own import, not whatever else is on PATH by that name.
import=/usr/bin/import
if ! "$import" -version 2>/dev/null | grep -q ImageMagick; then
  echo "screenshots: $import is not ImageMagick's (Debian package imagemagick)" >&2
  exit 1
fi

build_dir=${ULVANE_BUILD_DIR:-$ULVANE_ROOT/build}
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake --build "$build_dir" -j "$(nproc)" --target ulvane kelvo-service gps-sim
else
  build_tree "$build_dir" -DULVANE_BUILD_TESTS=OFF -DULVANE_BUILD_BENCH=OFF
fi
bin=$build_dir/bin

# The picture's size, and a screen large enough that the warning, centred on it, falls over the
# window's lower right as in the pictures so far.
width=700
height=420
screen=1024x768x24

work=$(mktemp -d /tmp/ulvane-screenshots.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "screenshots: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# wait_for CONDITION...: retries the command for up to 30 seconds.
wait_for() {
  local _
  for _ in $(seq 1 300); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The fonts: Liberation Sans, and DejaVu for anything it lacks; the system's rendering rules.
liberation=/usr/share/fonts/truetype/liberation2
if [ ! -d "$liberation" ]; then
  (cd "$work" && apt-get download -q fonts-liberation2 > "$work/fonts.log" 2>&1) ||
    fail "could not fetch fonts-liberation2 (apt-get download fonts-liberation2)"
  dpkg-deb -x "$work"/fonts-liberation2_*.deb "$work/fonts"
  liberation=$work/fonts$liberation
fi
cat > "$work/fonts.conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$liberation</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$work/fontcache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
XML
export FONTCONFIG_FILE=$work/fonts.conf

# The display.
Xvfb -displayfd 1 -screen 0 "$screen" -nolisten tcp > "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
wait_for test -s "$work/display" || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# The location service, on a free port, with every request logged so that the picture's download
# can be seen.
"$bin/kelvo-service" --listen 127.0.0.1:0 --db "$work/sites.sqlite" --demo --access-log \
  > "$work/kelvo-service.log" 2>&1 &
pids+=($!)
wait_for grep -q 'listening on' "$work/kelvo-service.log" || fail "kelvo-service did not start"
origin=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/kelvo-service.log" | head -n 1)

# The receiver: 159 feet south of the Old Mill Crossing (34.03719, -81.13267).
"$bin/gps-sim" --at 34.03675,-81.13267 --link "$work/gps" > "$work/gps-sim.log" 2>&1 &
pids+=($!)
wait_for test -e "$work/gps" || fail "gps-sim did not start"

# The receiver shows under the name a real one has: COM1's default /dev/ttyS0, with the simulator's
# terminal mounted over it in a mount namespace of the program's own (an unprivileged user
# namespace; nothing outside it sees the mount). Where that cannot be had, COM1 names the link, and
# the state line shows that path instead.
device=$(readlink -f "$work/gps")
# shellcheck disable=SC2016 # the inner shell expands $0 and $@
namespace=(unshare --user --map-root-user --mount sh -c 'mount --bind "$0" /dev/ttyS0 && exec "$@"' "$device")
com1=
if ! [ -e /dev/ttyS0 ] || ! "${namespace[@]}" true 2> /dev/null; then
  echo "screenshots: no mount namespace (unshare) or no /dev/ttyS0: the state line shows $work/gps" >&2
  namespace=()
  com1="COM1=$work/gps"
fi

# A settings file of its own, a fresh history, no notification (there is no desktop to show it).
mkdir -p "$work/config/Ulvane" "$work/data" "$work/runtime"
chmod 0700 "$work/runtime"
cat > "$work/config/Ulvane/Ulvane.ini" <<INI
[Service]
Origin=$origin

[Serial]
$com1

[Alerts]
Notify=never
INI
# Nothing from the caller's desktop: its session bus, style, scaling, language.
"${namespace[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u QT_STYLE_OVERRIDE -u QT_QPA_PLATFORMTHEME -u QT_SCALE_FACTOR \
  -u QT_SCREEN_SCALE_FACTORS -u QT_AUTO_SCREEN_SCALE_FACTOR -u QT_FONT_DPI -u LANGUAGE \
  LC_ALL=C.UTF-8 XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb "$bin/ulvane" > "$work/ulvane.log" 2>&1 &
pids+=($!)

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Ulvane!$' | head -n 1) ||
  fail "the main window did not appear"

# capture FILE: the screen's top left, once two captures in a row agree (all painting done).
capture() {
  local previous=
  local current _
  for _ in $(seq 1 100); do
    sleep 0.3
    current=$("$import" -window root -crop "${width}x${height}+0+0" +repage rgb:- | sha256sum)
    if [ "$current" = "$previous" ]; then
      "$import" -window root -crop "${width}x${height}+0+0" +repage -strip \
        -define png:exclude-chunks=date,time "$1"
      return 0
    fi
    previous=$current
  done
  fail "the screen did not settle for $1"
}

# "Enable read from GPS Device": its check box sits at 328,304 in the frame, which sits at 8,0.
xdotool mousemove --window "$window" 345 316 click 1 mousemove 1020 760 # the pointer out of the way
timeout 30 xdotool search --sync --onlyvisible --name '^Ulvane$' > "$work/box" ||
  fail "the warning did not appear"
box=$(head -n 1 "$work/box")
mkdir -p "$out"
capture "$out/alert.png"

# OK; then the site's picture comes.
xdotool windowfocus --sync "$box" key Return
wait_for grep -q 'GET /pictures/' "$work/kelvo-service.log" || fail "the picture was not fetched"
capture "$out/main-window.png"
echo "Wrote $out/alert.png and $out/main-window.png"
