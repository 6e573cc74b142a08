#!/usr/bin/env bash
# Configures and builds one build type into build/<type>. Usage: scripts/build.sh Debug|Release [cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
type=${1:-Release}; shift || true
dir="$here/build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
