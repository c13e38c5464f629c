#!/usr/bin/env bash
# Builds everything and runs the whole test suite under Wine.
# Installs whatever is missing first (run as root on Debian bookworm).
# Extra arguments go to ctest, e.g. `tools/test.sh -R Utf8`.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

solvane_build
start_wineserver
trap stop_wineserver EXIT
cd "$BUILD_DIR"
# A test cut off by its time limit (a process stalled at exit under Wine) runs
# again; a failure is never repeated.
ctest --output-on-failure -j "$(nproc)" --repeat after-timeout:3 "$@"
