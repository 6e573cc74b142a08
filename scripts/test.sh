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
ctest --test-dir "$here/build/debug" --output-on-failure -j "$(nproc)"
