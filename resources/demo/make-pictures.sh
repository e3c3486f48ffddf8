#!/bin/sh
# Regenerates the demo pictures (ours, made with ImageMagick): one small JPEG per demo site,
# a colour gradient with the site's title on it.
set -eu
cd "$(dirname "$0")"
mkdir -p pictures
make() { # name colour-from colour-to title
  convert -size 240x160 "gradient:$2-$3" -gravity center -fill white -stroke '#00000080' \
    -pointsize 20 -annotate 0 "$4" -quality 80 -strip "pictures/$1"
}
make old-mill-crossing.jpg '#7a3b12' '#e8b07a' 'Old Mill Crossing'
make cedar-hollow-bend.jpg '#1e4d2b' '#9bd49b' 'Cedar Hollow Bend'
make harlow-street-school.jpg '#b8860b' '#fff3b0' 'Harlow Street School'
make quarry-road-dip.jpg '#555555' '#cfcfcf' 'Quarry Road Dip'
make fernwood-footbridge.jpg '#2f5d50' '#b8e0d2' 'Fernwood Footbridge'
make maple-yard-works.jpg '#8b1a1a' '#f4a6a6' 'Maple Yard Works'
make pier-nine-ramp.jpg '#123c69' '#9ec5ee' 'Pier Nine Ramp'
make juniper-arcade.jpg '#4b2e83' '#d3c4f5' 'Juniper Arcade'
make aspen-flats-junction.jpg '#6b5b00' '#f0e68c' 'Aspen Flats Junction'
make dry-creek-wash.jpg '#8a5a00' '#f5d29b' 'Dry Creek Wash'
make lantern-lane-market.jpg '#a0522d' '#ffd1a8' 'Lantern Lane Market'
make bayou-gate.jpg '#2e4a1e' '#c5e1a5' 'Bayou Gate'
make tinkers-yard.jpg '#3d3d3d' '#a9a9a9' "Tinker's Yard"
make hilltop-relay.jpg '#0b3954' '#bfd7ea' 'Hilltop Relay'
make wren-court.jpg '#5c4033' '#e6d3c3' 'Wren Court'
