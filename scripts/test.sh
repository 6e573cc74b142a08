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
# The dashboard's unit tests, then its browser tests against the agent just built (they skip without
# root). The browser tests spend most of their minute and a half waiting on the agent's periodic
# work, so they run beside the test suite rather than before it; their log follows the suite's, and
# the suite's summary is repeated after it so that it still closes the output.
browser=
browser_log="$here/build/dashboard-browser.log"
if command -v npm >/dev/null && [ -d "$here/dashboard/node_modules" ]; then
  (cd "$here/dashboard" && timeout 300 npx vitest run)
  phase dashboard-unit-tests
  (cd "$here/dashboard" && CORVANTIDE_AGENT="$here/build/debug/corvantide-agent" \
     DASHBOARD_SCREENSHOTS="$here/build/dashboard-screens" timeout 360 node tests/browser/run.mjs) \
     >"$browser_log" 2>&1 &
  browser=$!
else
  echo "dashboard tests skipped: node and npm are needed" >&2
fi
status=0
suite_log="$here/build/test-suite.log"
ctest --test-dir "$here/build/debug" --output-on-failure -j "$jobs" 2>&1 | tee "$suite_log" || status=$?
phase test-suite
if [ -n "$browser" ]; then
  browser_status=0
  wait "$browser" || browser_status=$?
  echo "--- dashboard browser tests ---"
  cat "$browser_log"
  phase dashboard-browser-tests
  if [ "$browser_status" -ne 0 ]; then
    echo "test: the dashboard browser tests failed (status $browser_status)" >&2
    [ "$status" -ne 0 ] || status=$browser_status
  fi
  echo "--- test suite summary ---"
  sed -n '/tests passed, /,$p' "$suite_log"
fi
exit "$status"
