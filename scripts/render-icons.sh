#!/usr/bin/env bash
# Renders the PNG sizes of the program's icon from its SVG (data/icons/); run it after changing the SVG
# and commit the PNGs. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert -w "$size" -h "$size" org.quorvix.Quorvix.svg -o "${size}x${size}/org.quorvix.Quorvix.png"
done
