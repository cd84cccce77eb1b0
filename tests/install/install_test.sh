#!/usr/bin/env bash
# Installs the build tree into a scratch folder (DESTDIR, prefix /usr), checks the installed tree,
# validates the menu entry and the AppStream metadata, and runs the installed program against the
# installed virtual module until it probes, then ends it with SIGTERM: it must close with exit code 0.
#   install_test.sh BUILD_DIR SOURCE_DIR APP_ID
set -euo pipefail
build=$1
source=$2
app_id=$3

work=$(mktemp -d)
sim_pid=
app_pid=
cleanup() {
    [[ -n "$app_pid" ]] && kill -KILL "$app_pid" 2>/dev/null || true
    [[ -n "$sim_pid" ]] && kill -TERM "$sim_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}
usr=$root/usr

# The installed tree.
expected=(
    bin/quorvix
    bin/quorvix-sim
    "share/applications/$app_id.desktop"
    "share/metainfo/$app_id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$app_id.svg"
    share/man/man1/quorvix.1.gz
    share/man/man1/quorvix-sim.1.gz
    share/doc/quorvix/copyright
    share/doc/quorvix/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for file in "${expected[@]}"; do
    [[ -f "$usr/$file" ]] || fail "$file is not installed"
done
for program in quorvix quorvix-sim; do
    [[ -x "$usr/bin/$program" ]] || fail "bin/$program is not executable"
done
# Every manual page of the source tree, and a page for every installed program (quorvix-cli too, when
# it is built).
for page in "$source"/data/man/*.1; do
    [[ -f "$usr/share/man/man1/$(basename "$page").gz" ]] || fail "man page $(basename "$page") is not installed"
done
for program in "$usr"/bin/*; do
    [[ -f "$usr/share/man/man1/$(basename "$program").1.gz" ]] || fail "bin/$(basename "$program") has no man page"
done
# The line dashboard, when it is built: its program and its systemd unit, which nothing enables.
if [[ -x "$build/quorvix-line" ]]; then
    [[ -x "$usr/bin/quorvix-line" ]] || fail "bin/quorvix-line is not installed"
    [[ -f "$usr/lib/systemd/system/quorvix-line.service" ]] || fail "the dashboard's systemd unit is not installed"
fi
# Nothing else: no libraries, headers or tests.
unexpected=$(cd "$usr" && find . -type f |
    grep -vE '^\./(bin|share/(applications|metainfo|icons|man|doc))/|^\./lib/systemd/system/quorvix-line\.service$' ||
    true)
[[ -z "$unexpected" ]] || fail "unexpected files installed: $unexpected"
# The man pages read as man pages.
for page in "$usr"/share/man/man1/*.gz; do
    zcat "$page" | head -n 1 | grep -q '^\.TH ' || fail "$(basename "$page") has no .TH header"
done
# Each PNG is of the size its folder says (width and height are bytes 16 to 23 of a PNG).
for size in 16 22 24 32 48 64 128 256; do
    png="$usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    dims=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ')
    want=" 0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))"
    [[ "$dims" == "$want" ]] || fail "$png is not ${size}x${size} (header bytes:$dims)"
done

desktop-file-validate "$usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
grep -qx "Name=Quorvix" "$usr/share/applications/$app_id.desktop" || fail "the menu entry is not named Quorvix"
grep -qx "Icon=$app_id" "$usr/share/applications/$app_id.desktop" || fail "the menu entry names another icon"
grep -qx "Exec=quorvix --production" "$usr/share/applications/$app_id.desktop" ||
    fail "the menu entry has no Production action"
appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"

# The installed programs run: the virtual module on a pseudo-terminal, the window offscreen on it.
runtime=$work/runtime
mkdir -m 700 "$runtime"
"$usr/bin/quorvix-sim" --log "$work/sim.log" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do
    [[ -s "$work/sim.out" ]] && break
    sleep 0.05
done
pty=$(head -n 1 "$work/sim.out")
[[ -e "$pty" ]] || fail "quorvix-sim printed no terminal: $(cat "$work/sim.err")"

XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=offscreen "$usr/bin/quorvix" --extra-port "$pty" \
    >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
# Running: the window opened the terminal and its presence monitor probes the module.
probed=
for _ in $(seq 600); do
    if grep -q '"kind": *"probe"' "$work/sim.log" 2>/dev/null; then
        probed=1
        break
    fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$probed" ]] || fail "the installed quorvix did not probe the module: $(cat "$work/app.err")"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[[ $status -eq 0 ]] || fail "quorvix ended with status $status after SIGTERM: $(cat "$work/app.err")"
# It closed as its close button does: the settings file beside the program holds the port.
grep -q "SetupBox=$pty" "$usr/bin/netsetup.ini" || fail "the settings were not saved on close"
if grep -q 'ALSA' "$work/app.err"; then
    fail "ALSA complaints on stderr: $(cat "$work/app.err")"
fi
echo "installed tree, menu entry, metadata and a run of the installed program: all good"
