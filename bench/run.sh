#!/usr/bin/env bash
# Builds the release preset (build-release/) and runs quorvix-bench: the main window's write, read and
# auto-write against the virtual module on a pseudo-terminal, the processor time of probing and of the
# waits, and the real program's start-up and memory, each figure beside its floor. Installs what it needs
# first. Extra arguments go to quorvix-bench, e.g. bench/run.sh --rounds 9
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target quorvix quorvix-sim quorvix-cli quorvix-bench quorvix-batch-bench quorvix-pool-bench quorvix-view-bench quorvix-line-bench

# Offscreen, a fixed locale, and a runtime folder of the benchmark's own.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_LOGGING_RULES='qt.qpa.*=false'
export XDG_RUNTIME_DIR="$runtime"
echo "uptime: $(uptime)"
build-release/quorvix-bench "$@"
echo
build-release/quorvix-batch-bench
echo
build-release/quorvix-pool-bench
build-release/quorvix-view-bench
build-release/quorvix-line-bench
