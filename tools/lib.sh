# Shared steps of tools/test.sh and tools/run.sh; sourced, not run.
#
# Environment:
#   SOLVANE_BUILD_DIR  the build tree (default: build/ in the work tree)

readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_DIR="${SOLVANE_BUILD_DIR:-$SOURCE_DIR/build}"
readonly WINEPREFIX_DIR="$BUILD_DIR/wineprefix"
readonly WINESERVER=/usr/lib/wine/wineserver64
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/solvane/ccache}"

# Installs what is missing, configures when needed and builds everything.
solvane_build() {
  local prefixes
  prefixes=$("$SOURCE_DIR/tools/bootstrap.sh" | tail -n 1)
  if [[ ! -f $BUILD_DIR/build.ninja ]] ||
    ! grep -qxF "SOLVANE_DEP_PREFIXES:STRING=$prefixes" "$BUILD_DIR/CMakeCache.txt"; then
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake" \
      -DSOLVANE_DEP_PREFIXES:STRING="$prefixes"
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)"
  # Programs an earlier checkout built and this one no longer does would be
  # checked and run as if they were still ours.
  ninja -C "$BUILD_DIR" -t cleandead >/dev/null
  "$SOURCE_DIR/tools/wine-prefix.sh" "$WINEPREFIX_DIR"
}

started_wineserver=0

# Keeps one wine server alive for the whole run: without it every program
# start spawns a server whose helpers hold CTest's output pipe for seconds.
start_wineserver() {
  if WINEPREFIX=$WINEPREFIX_DIR "$WINESERVER" -p </dev/null >/dev/null 2>&1; then
    started_wineserver=1
  fi
  # The first program start of a server is slow; pay it here, not in a test.
  # Wine's service processes start from here: with the fixed layout that
  # wine-run gives every program (see there).
  WINEPREFIX=$WINEPREFIX_DIR WINEDEBUG=-all setarch -R /usr/lib/wine/wine64 cmd /c exit \
    </dev/null >/dev/null 2>&1 || true
}

# Stops the server only when this run started it, and waits until it is
# gone: a run started right after must not meet a server that is dying.
stop_wineserver() {
  if [[ $started_wineserver == 1 ]]; then
    WINEPREFIX=$WINEPREFIX_DIR "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX=$WINEPREFIX_DIR "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
}

# What tools/test.sh keeps of a run for its report: CTest's output, and the
# machine's 1-minute load every 30 s while it ran.
readonly RUN_LOG="$BUILD_DIR/Testing/run.log"
readonly LOAD_LOG="$BUILD_DIR/Testing/load.log"
load_sampler=""

start_load_sampler() {
  mkdir -p "$BUILD_DIR/Testing"
  : >"$LOAD_LOG"
  (while :; do
    cut -d' ' -f1 /proc/loadavg >>"$LOAD_LOG"
    sleep 30
  done) </dev/null >/dev/null 2>&1 &
  load_sampler=$!
}

stop_load_sampler() {
  if [[ -n $load_sampler ]]; then
    kill "$load_sampler" 2>/dev/null || true
    load_sampler=""
  fi
}

# Prints the run's wall time (`seconds`), the load while it ran and its
# slowest suite runs (a run cut off and repeated counts once per attempt).
report_run() {
  local seconds=$1
  stop_load_sampler
  cut -d' ' -f1 /proc/loadavg >>"$LOAD_LOG"
  echo
  echo "Run: $seconds s wall, $(nproc) cores; 1-minute load every 30 s:" \
    "$(sort -n "$LOAD_LOG" | awk '{v[NR] = $1} END {print "median " v[int((NR + 1) / 2)] ", max " v[NR]}')"
  echo "Slowest suite runs:"
  # Reads all it is given (a reader that stops early would end the writers
  # with SIGPIPE, and the run with them); no line at all is no failure.
  sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+ *(.*[^ ]) +([0-9.]+) sec$/\3 \1 \2/p' "$RUN_LOG" |
    sort -rn |
    awk 'NR <= 15 {s = $3; for (i = 4; i <= NF; ++i) s = s " " $i;
                   printf "  %7.1f s  %s%s\n", $1, $2, (s == "Passed" ? "" : "  (" s ")")}'
}
