#!/usr/bin/env bash
# Takes the README's screenshots of the real program under Xvfb, with a virtual module attached:
# docs/main-window.png (normal view, module found) and docs/main-window-expanded.png (expanded view after
# a write, showing the traffic panes), then docs/production-view.png (the production view at 1024x600 on
# three virtual modules, the first of which never echoes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --screenshot
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target quorvix quorvix-sim

work=$(mktemp -d)
cleanup() {
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

build/quorvix-sim >"$work/sim.out" 2>/dev/null &
for _ in $(seq 100); do [[ -s "$work/sim.out" ]] && break; sleep 0.05; done
pty=$(head -n 1 "$work/sim.out")

# A copy of the program, so that its settings file lands in the scratch folder, not beside build/quorvix.
cp build/quorvix "$work/quorvix"
XDG_RUNTIME_DIR=$work "$work/quorvix" --extra-port "$pty" &
app=$!
title="Orvane Tools for ADF702x series"
win=
for _ in $(seq 100); do
    win=$(xdotool search --name "$title" 2>/dev/null | head -n 1 || true)
    [[ -n "$win" ]] && break
    sleep 0.1
done
[[ -n "$win" ]] || { echo "the main window did not show" >&2; exit 1; }
sleep 1.5 # the presence monitor finds the module
mkdir -p docs
import -window "$win" docs/main-window.png

# Double-click the blank spot between the RF and Net groups (the expanded view), then write.
xdotool mousemove --window "$win" 210 156 click --repeat 2 --delay 80 1
sleep 0.5
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool key --window "$win" alt+w
sleep 1.5
import -window "$win" docs/main-window-expanded.png
kill "$app"
wait "$app" 2>/dev/null || true

# The production view: three fixtures; the first one's modules never echo.
ptys=()
for fault in --no-echo "" ""; do
    out="$work/sim-${#ptys[@]}.out"
    build/quorvix-sim --modules 100 --attach-ms 2600 --gap-ms 700 --quiet-probes $fault >"$out" 2>/dev/null &
    for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.05; done
    ptys+=("$(head -n 1 "$out")")
done
printf '%s\n' '{"format": "quorvix-profile", "version": 1, "name": "line 4", "params": {"freq_khz": 434100,' \
    '"air_rate": 2, "power": 9, "uart_rate": 4, "parity": 2, "net_id": 1234, "node_id": "000000000001"}}' \
    >"$work/line4.json"
XDG_RUNTIME_DIR=$work "$work/quorvix" --production --start --profile "$work/line4.json" \
    -p "${ptys[0]}" -p "${ptys[1]}" -p "${ptys[2]}" --node-id-start 00A000000001 --count 500 \
    --log "$work/production.jsonl" --operator ann --station bench-2 &
app=$!
win=
for _ in $(seq 100); do
    win=$(xdotool search --name "Quorvix: production" 2>/dev/null | head -n 1 || true)
    [[ -n "$win" ]] && break
    sleep 0.1
done
[[ -n "$win" ]] || { echo "the production view did not show" >&2; exit 1; }
xdotool windowsize "$win" 1024 600
# The first modules are written (the first fixture's fails) and still in their fixtures.
sleep 2.2
import -window "$win" docs/production-view.png
kill "$app"
echo "Wrote docs/main-window.png, docs/main-window-expanded.png and docs/production-view.png"
