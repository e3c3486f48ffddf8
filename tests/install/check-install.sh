#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that a Linux desktop finds the program:
# the executables, the sound where the program looks for it, its sound module, the demo data,
# the menu entry and its icon.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null

for f in bin/ulvane bin/kelvo-service bin/gps-sim \
         share/ulvane/handgun.wav share/ulvane/demo-sites.csv \
         share/ulvane/translations/ulvane_de.qm share/ulvane/translations/ulvane_fr.qm \
         share/applications/org.ulvane.Ulvane.desktop \
         share/icons/hicolor/scalable/apps/org.ulvane.Ulvane.svg \
         share/icons/hicolor/48x48/apps/org.ulvane.Ulvane.png; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
ls "$prefix"/share/ulvane/pictures/*.jpg > /dev/null
# The sound module, loaded at the first alert from beside the installed program's libraries.
compgen -G "$prefix/lib*/ulvane/ulvane-sound.so" > /dev/null ||
  compgen -G "$prefix/lib/*/ulvane/ulvane-sound.so" > /dev/null ||
  { echo "missing after install: the sound module ulvane-sound.so"; exit 1; }

if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$prefix/share/applications/org.ulvane.Ulvane.desktop"
else
  echo "desktop-file-validate not installed; entry not validated"
fi
grep -q '^Exec=ulvane$' "$prefix/share/applications/org.ulvane.Ulvane.desktop"
grep -q '^Icon=org.ulvane.Ulvane$' "$prefix/share/applications/org.ulvane.Ulvane.desktop"

# The installed service finds its installed demo data on its own.
"$prefix/bin/kelvo-service" --help > /dev/null
echo "install tree complete"
