#!/usr/bin/env bash
# Checks that the output of wine-run ends when its program has ended, even
# though a process the program left behind still holds the program's output
# (CTest reads that output until it ends), and that a relay slow to copy the
# output still copies all of it.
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

# A relay that starts copying long after the program ended, as one starved
# on a loaded machine does, still copies the program's last output.
mkdir "$work/slow"
cat >"$work/slow/cat" <<'EOF'
#!/bin/sh
sleep 8 </dev/null
exec /bin/cat "$@"
EOF
chmod +x "$work/slow/cat"
PATH="$work/slow:$PATH" timeout "$kBoundSeconds" "$wine_run" cmd /c echo the last line \
  >"$work/slow_output" 2>&1
status=$?
output=$(<"$work/slow_output")
[[ $status == 0 ]] || fail "wine-run with slow relays ended with status $status"
grep -q "the last line" <<<"$output" || fail "the program's output was lost while its relay was slow"
grep -q "still held" <<<"$output" && fail "a slow relay was taken for a holder"
echo "the output ended with process $left still holding the program's copy; slow relays copied it all"
