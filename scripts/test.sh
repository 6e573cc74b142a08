#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test, then the fuzz smoke runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" Debug
ctest --test-dir "$here/build/debug" --output-on-failure -j "$(nproc)"
if command -v clang++-19 >/dev/null && [ -f "$here/tests/fuzz/fuzz.cmake" ]; then
  cmake -S "$here" -B "$here/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIDE_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$here/build/fuzz" -j "$(nproc)"
  ctest --test-dir "$here/build/fuzz" --output-on-failure -j "$(nproc)"
fi
