#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test: the fuzz smoke runs first,
# then the test suite, whose summary closes the output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" Debug
if command -v clang++-19 >/dev/null && ls "$here"/tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  cmake -S "$here" -B "$here/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIDE_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$here/build/fuzz" -j "$(nproc)"
  ctest --test-dir "$here/build/fuzz" --output-on-failure -j "$(nproc)"
fi
# The dashboard's unit tests, then its browser tests against the agent just built (they skip without root).
if command -v npm >/dev/null && [ -d "$here/dashboard/node_modules" ]; then
  (cd "$here/dashboard" && timeout 300 npx vitest run)
  (cd "$here/dashboard" && CORVANTIDE_AGENT="$here/build/debug/corvantide-agent" \
     DASHBOARD_SCREENSHOTS="$here/build/dashboard-screens" timeout 360 node tests/browser/run.mjs)
else
  echo "dashboard tests skipped: node and npm are needed" >&2
fi
ctest --test-dir "$here/build/debug" --output-on-failure -j "$(nproc)"
