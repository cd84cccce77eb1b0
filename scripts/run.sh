#!/usr/bin/env bash
# Builds Quorvix and starts it with a virtual module attached on a pseudo-terminal, so that the tool can
# be tried without hardware. Installs what it needs first. Extra arguments go to quorvix-sim, e.g.
#   scripts/run.sh --modules 5 --attach-ms 3000 --gap-ms 1000
# The simulator's exchange log is written to build/quorvix-sim.log; it stops when the tool exits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target quorvix quorvix-sim

out=$(mktemp)
build/quorvix-sim --log build/quorvix-sim.log "$@" >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$out"' EXIT
pty=
for _ in $(seq 100); do
    pty=$(head -n 1 "$out" 2>/dev/null || true)
    [[ -n "$pty" ]] && break
    kill -0 "$sim" 2>/dev/null || { echo "quorvix-sim did not start" >&2; exit 1; }
    sleep 0.05
done
[[ -n "$pty" ]] || { echo "quorvix-sim gave no port" >&2; exit 1; }
echo "Virtual module on $pty"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: running under Xvfb (nothing will be visible)." >&2
    xvfb-run -a build/quorvix --extra-port "$pty"
else
    build/quorvix --extra-port "$pty"
fi
