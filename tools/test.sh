#!/usr/bin/env bash
# Builds everything and runs the whole test suite under Wine.
# Installs whatever is missing first (run as root on Debian bookworm).
# Extra arguments go to ctest, e.g. `tools/test.sh -R Utf8`.
# Ends with the run's wall time, the machine's load while it ran and its
# slowest suites: the figures a suite's time limit is set from.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

solvane_build
start_wineserver
trap 'stop_wineserver; stop_load_sampler' EXIT
cd "$BUILD_DIR"
start_load_sampler
started=$SECONDS
status=0
# A test cut off by its time limit (a process stalled at exit under Wine) runs
# again; a failure is never repeated.
ctest --output-on-failure -j "$(nproc)" --repeat after-timeout:3 "$@" | tee "$RUN_LOG" ||
  status=$?
report_run "$((SECONDS - started))"
exit "$status"
