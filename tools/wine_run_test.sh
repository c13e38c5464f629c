#!/usr/bin/env bash
# Checks that the output of wine-run ends when its program has ended, even
# though a process the program left behind still holds the program's output:
# CTest reads that output until it ends.
# Usage: wine_run_test.sh WINE_RUN CHILD_PROCESS_PROBE
set -uo pipefail
wine_run=$1
probe=$2
readonly kBoundSeconds=60

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/pipe"
# The reader stands for CTest; it gives up after the bound.
timeout "$kBoundSeconds" cat <"$work/pipe" >"$work/output" &
reader=$!
"$wine_run" "$probe" leave-waiting-child >"$work/pipe" 2>&1
status=$?
wait "$reader"
reader_status=$?
output=$(<"$work/output")
left=$(grep -o 'left=[0-9]*' <<<"$output" | cut -d= -f2)
if [[ -n $left ]]; then
  "$wine_run" taskkill /f /pid "$left" >/dev/null 2>&1
fi

fail() {
  echo "FAILED: $1"
  echo "--- output:"
  echo "$output"
  exit 1
}
[[ $reader_status == 124 ]] && fail "the output was still open ${kBoundSeconds} s after the program ended"
[[ $status == 0 ]] || fail "wine-run ended with status $status"
[[ -n $left ]] || fail "the probe did not name the process it left"
grep -q "output still held by another process" <<<"$output" ||
  fail "wine-run did not say that the output was still held"
echo "the output ended with process $left still holding the program's copy"
