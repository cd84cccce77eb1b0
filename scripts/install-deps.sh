#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorvix need, when they are missing.
# Safe to run again: it installs nothing when everything is there. Runs apt-get as root, or via sudo.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-serialport-dev libgl-dev
    libcanberra-dev
    libpq-dev postgresql-15 postgresql-common
    qt6-httpserver-dev qt6-websockets-dev
    chromium chromium-driver python3-selenium prometheus
    fonts-arphic-uming fonts-dejavu-core fonts-liberation2
    xvfb xauth xdotool x11-utils strace
    clang libclang-rt-14-dev
    desktop-file-utils appstream dpkg-dev lintian
    strace
)
if [[ "${1:-}" == "--screenshot" ]]; then
    packages+=(imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
