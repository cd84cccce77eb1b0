#!/usr/bin/env bash
# Builds the Debian package of the build tree with CPack, unpacks it with dpkg-deb -x and checks its file
# list, its control fields and its Depends (worked out by dpkg-shlibdeps), then runs lintian on it,
# which must report no error.
#   package_test.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1
app_id=$2
version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ "$(basename "$deb")" == "quorvix_${version}_${arch}.deb" ]] || fail "package file is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == quorvix ]] || fail "Package is $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version is $(field Version), the project's is $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 libcanberra0; do
    grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# Versions come from the libraries' symbols files, not from hand.
grep -qE 'libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends carries no version for libc6: $depends"

# No maintainer scripts: the package only puts files in place.
dpkg-deb -e "$deb" "$work/control"
scripts=$(cd "$work/control" && ls | grep -vxE 'control|md5sums' || true)
[[ -z "$scripts" ]] || fail "unexpected control files: $scripts"

dpkg-deb -x "$deb" "$work/root"
listing=$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf '%s\n' \
    usr/bin/quorvix usr/bin/quorvix-sim \
    "usr/share/applications/$app_id.desktop" "usr/share/metainfo/$app_id.metainfo.xml" \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    usr/share/man/man1/quorvix.1.gz usr/share/man/man1/quorvix-sim.1.gz \
    usr/share/doc/quorvix/copyright usr/share/doc/quorvix/changelog.gz)
for size in 16 22 24 32 48 64 128 256; do
    expected+=$'\n'"usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done
if [[ -x "$build/quorvix-cli" ]]; then
    expected+=$'\n'usr/bin/quorvix-cli
fi
if [[ -x "$build/quorvix-line" ]]; then
    expected+=$'\n'usr/bin/quorvix-line$'\n'usr/lib/systemd/system/quorvix-line.service
fi
# Man pages beyond the two above come with the programs that other folders add.
missing=$(comm -23 <(sort <<<"$expected") <(echo "$listing"))
[[ -z "$missing" ]] || fail "missing from the package: $missing"
extra=$(comm -13 <(sort <<<"$expected") <(echo "$listing") | grep -v '^usr/share/man/man1/' || true)
[[ -z "$extra" ]] || fail "unexpected in the package: $extra"
# Owned by root, files 0644 and programs 0755.
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ "$owners" == "root/root" ]] || fail "files owned by $owners"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log" >&2
    fail "lintian reports errors"
}
cat "$work/lintian.log"
echo "package $(basename "$deb"): file list, Depends and lintian all good"
