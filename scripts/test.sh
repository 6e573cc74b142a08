#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test: the fuzz smoke runs first,
# then the dashboard's tests, then the test suite, whose summary closes the output. Each phase says
# how long it took ("phase <name>: <seconds> s") on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
phase_began=$SECONDS
phase() {
  echo "phase $1: $((SECONDS - phase_began)) s" >&2
  phase_began=$SECONDS
}

"$here/scripts/install-deps.sh"
phase install-deps

# The dashboard's build mostly waits on npm, so it runs while the fuzz targets compile; the Debug
# build then finds it done.
mkdir -p "$here/build"
dashboard_log="$here/build/dashboard-build.log"
"$here/scripts/build-dashboard.sh" >"$dashboard_log" 2>&1 &
dashboard=$!
fuzz=false
if command -v clang++-19 >/dev/null && ls "$here"/tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  fuzz=true
  cmake -S "$here" -B "$here/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIDE_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$here/build/fuzz" -j "$jobs"
  phase fuzz-build
fi
dashboard_status=0
wait "$dashboard" || dashboard_status=$?
cat "$dashboard_log" >&2
[ "$dashboard_status" -eq 0 ] || echo "test: the dashboard build failed (status $dashboard_status)" >&2
phase dashboard-build

"$here/scripts/build.sh" Debug
phase debug-build

if $fuzz; then
  ctest --test-dir "$here/build/fuzz" --output-on-failure -j "$jobs"
  phase fuzz-smoke
fi
# The dashboard's unit tests, then its browser tests against the agent just built (they skip without root).
if command -v npm >/dev/null && [ -d "$here/dashboard/node_modules" ]; then
  (cd "$here/dashboard" && timeout 300 npx vitest run)
  (cd "$here/dashboard" && CORVANTIDE_AGENT="$here/build/debug/corvantide-agent" \
     DASHBOARD_SCREENSHOTS="$here/build/dashboard-screens" timeout 360 node tests/browser/run.mjs)
  phase dashboard-tests
else
  echo "dashboard tests skipped: node and npm are needed" >&2
fi
status=0
ctest --test-dir "$here/build/debug" --output-on-failure -j "$jobs" || status=$?
phase test-suite
exit "$status"
