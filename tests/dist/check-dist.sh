#!/usr/bin/env bash
# check-dist.sh CHECK BUILD_DIR: one check of what the build delivers, by Debian's own tools.
#   manpages  every page renders without a warning and names every option of its program
#   unit      the installed systemd unit passes systemd-analyze verify; its exposure is printed
#             and must stay at 2.0 or less
#   metainfo  the AppStream data passes appstreamcli and names the desktop entry and this version
#   packages  the Debian packages pass lintian, hold their files, and their programs run
#   alerts    the example Prometheus alert rules pass promtool's check and their own unit tests
set -euo pipefail
check=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $check in
manpages)
  for entry in ulvane:1 gps-sim:1 kelvo-service:8; do
    program=${entry%%:*}
    page=$build/dist/man/$program.${entry##*:}
    [ -f "$page" ] || fail "$page was not built"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
    # Every option that the program's --help lists is in its page.
    for option in $("$build/bin/$program" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$page" || fail "$page does not cover $option"
    done
    grep -q '^\.SH FILES' "$page" || fail "$page has no FILES section"
    grep -q '^\.SH EXAMPLE' "$page" || fail "$page has no EXAMPLE section"
    echo "$page: renders cleanly, covers every option of $program --help"
  done
  grep -q '^\.SH SETTINGS' "$build/dist/man/ulvane.1" || fail "ulvane(1) lists no settings"
  grep -q '^\.SH RETURN CODES' "$build/dist/man/kelvo-service.8" ||
    fail "kelvo-service(8) lists no return codes"
  ;;

unit)
  cmake --install "$build" --prefix "$scratch/usr" --component kelvo-service > /dev/null
  unit=$scratch/usr/lib/systemd/system/kelvo-service.service
  grep -qx "ExecStart=$scratch/usr/bin/kelvo-service --db \${KELVO_DB} \$KELVO_OPTIONS" "$unit" ||
    fail "the unit does not start the installed executable"
  for line in Type=notify DynamicUser=yes StateDirectory=kelvo-service \
              EnvironmentFile=-/etc/default/kelvo-service; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  said=$(MANPATH=$scratch/usr/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
  # Exposure 2.0 is 20 on the tool's scale of 0..100.
  security=$(systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" 2>&1) ||
    fail "exposure above 2.0: $(grep 'Overall exposure' <<< "$security")"
  grep 'Overall exposure' <<< "$security"
  # Unattended: started again after a failure (a database that comes up late) for minutes, after
  # the network, with room for many connections.
  for line in Wants=network-online.target After=network-online.target Restart=on-failure \
              RestartSec=15s StartLimitIntervalSec=15min StartLimitBurst=40 LimitNOFILE=65536; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  # The credentials drop-in, as the README tells an operator to install it, keeps the unit valid
  # and its exposure where it was.
  dropin=$scratch/usr/share/doc/kelvo-service/examples/credentials.conf
  [ -f "$dropin" ] || fail "no credentials drop-in installed"
  mkdir -p "$scratch/with-credentials"
  { cat "$unit"; echo; grep -v '^#' "$dropin"; } > "$scratch/with-credentials/kelvo-service.service"
  said=$(MANPATH=$scratch/usr/share/man systemd-analyze verify "$scratch/with-credentials/kelvo-service.service" 2>&1) ||
    fail "systemd-analyze verify with the credentials drop-in: $said"
  [ -z "$said" ] || fail "systemd-analyze verify with the credentials drop-in: $said"
  systemd-analyze security --offline=true --threshold=20 --no-pager \
    "$scratch/with-credentials/kelvo-service.service" > /dev/null 2>&1 ||
    fail "exposure above 2.0 with the credentials drop-in"
  ;;

metainfo)
  metainfo=$build/dist/org.ulvane.Ulvane.metainfo.xml
  appstreamcli validate --no-net --pedantic "$metainfo"
  grep -q '<launchable type="desktop-id">org.ulvane.Ulvane.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not name the desktop entry"
  grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" ||
    fail "the metainfo's release is not $version"
  desktop-file-validate "$source_dir/resources/org.ulvane.Ulvane.desktop"
  ;;

packages)
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$scratch/cpack.log")"
  debs=("$scratch/out/ulvane_${version}_"*.deb "$scratch/out/kelvo-service_${version}_"*.deb)
  for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "no package $deb"
  done
  # Errors and warnings fail; what lintian only notes (I:) is listed in the README.
  lintian --fail-on error,warning "${debs[@]}" 2> /dev/null ||
    fail "lintian: $(lintian "${debs[@]}" 2>&1)"
  for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$scratch/root"
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
  done
  root=$scratch/root
  for f in usr/share/applications/org.ulvane.Ulvane.desktop usr/share/metainfo/org.ulvane.Ulvane.metainfo.xml \
           usr/share/icons/hicolor/scalable/apps/org.ulvane.Ulvane.svg usr/share/ulvane/handgun.wav \
           usr/lib/ulvane/ulvane-sound.so usr/share/lintian/overrides/ulvane \
           usr/share/man/man1/ulvane.1.gz usr/share/man/man1/gps-sim.1.gz \
           usr/share/man/man8/kelvo-service.8.gz usr/share/ulvane/demo-sites.csv \
           usr/lib/systemd/system/kelvo-service.service etc/default/kelvo-service \
           usr/share/doc/ulvane/copyright usr/share/doc/kelvo-service/copyright \
           usr/share/doc/kelvo-service/examples/kelvo-service.rules.yml \
           usr/share/ulvane/translations/ulvane_de.qm usr/share/ulvane/translations/ulvane_fr.qm; do
    [ -e "$root/$f" ] || fail "no package holds /$f"
  done
  ls "$root"/usr/share/ulvane/pictures/*.jpg > /dev/null
  # The options file may hold a database password: root's alone (and root's group).
  mode=$(dpkg-deb -c "$scratch/out/kelvo-service_${version}_"*.deb | awk '$NF == "./etc/default/kelvo-service" { print $1 }')
  [ "$mode" = "-rw-r-----" ] || fail "/etc/default/kelvo-service is installed as $mode, not -rw-r-----"
  recommends=$(dpkg-deb -f "$scratch/out/ulvane_${version}_"*.deb Recommends)
  for p in gpsd qt6-speech-speechd-plugin qt6-translations-l10n; do
    grep -qw -- "$p" <<< "$recommends" || fail "ulvane does not recommend $p: $recommends"
  done
  dpkg-deb -f "$scratch/out/ulvane_${version}_"*.deb Suggests | grep -qw notification-daemon ||
    fail "ulvane does not suggest a notification daemon"
  dpkg-deb -f "$scratch/out/kelvo-service_${version}_"*.deb Depends | grep -q libsodium ||
    fail "kelvo-service's dependencies were not computed"
  for program in ulvane gps-sim kelvo-service; do
    said=$("$root/usr/bin/$program" --version)
    [ "$said" = "$program $version" ] || fail "$program --version said \"$said\""
    echo "$said"
  done
  # The packaged service reads the packaged demo sites.
  "$root/usr/bin/kelvo-service" --db "$scratch/sites.sqlite" --import "$root/usr/share/ulvane/demo-sites.csv"
  ;;

alerts)
  rules=$source_dir/dist/prometheus/kelvo-service.rules.yml
  promtool check rules "$rules" || fail "promtool check rules $rules"
  (cd "$source_dir/dist/prometheus" && promtool test rules kelvo-service.rules.test.yml) ||
    fail "the alert rules' unit tests"
  ;;

*)
  fail "unknown check $check"
  ;;
esac
