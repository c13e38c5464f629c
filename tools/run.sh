#!/usr/bin/env bash
# Builds every deliverable and runs the main job: the benchmark suite under
# Wine, each figure printed beside its peer.
# Installs whatever is missing first (run as root on Debian bookworm).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

solvane_build
start_wineserver
trap stop_wineserver EXIT
"$SOURCE_DIR/tools/bench_report.py" "$BUILD_DIR/wine-run" "$BUILD_DIR"/bench/*_benchmark.exe
