#!/usr/bin/env bash
# Builds every deliverable and runs the main job under Wine: first each demo
# (one verdict line each), then the benchmark table with every figure beside
# its peers, the ratio and the goal. Arguments go to the report, e.g.
# `tools/run.sh --markdown report.md`.
# Installs whatever is missing first (run as root on Debian bookworm).
# Exits non-zero when a demo failed; a benchmark short of its goal is only
# reported.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

solvane_build
start_wineserver
trap stop_wineserver EXIT
demos_status=0
"$SOURCE_DIR/tools/run_demos.py" "$SOURCE_DIR" "$BUILD_DIR" || demos_status=$?
echo
"$SOURCE_DIR/tools/bench_report.py" --runner "$BUILD_DIR/wine-run" "$@" \
  "$BUILD_DIR"/bench/*_benchmark.exe
exit "$demos_status"
