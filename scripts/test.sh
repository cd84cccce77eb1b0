#!/usr/bin/env bash
# Builds Quorvix and runs every test. Installs what it needs first.
#   scripts/test.sh             the default build (build/)
#   scripts/test.sh --sanitize  the AddressSanitizer + UBSan build with the fuzz targets (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

preset=default
if [[ "${1:-}" == "--sanitize" ]]; then
    preset=asan
elif [[ "${CI:-}" == "true" ]]; then
    preset=ci
fi
jobs=$(nproc)

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$jobs"
ctest --preset "$preset" -j"$jobs" --output-on-failure
