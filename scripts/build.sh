#!/usr/bin/env bash
# Configures and builds one build type into build/<type>. Usage: scripts/build.sh Debug|Release [cmake args...]
# The dashboard is built first when Node and npm are present; without it the program answers every
# dashboard path with its "not built" text.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
type=${1:-Release}; shift || true
dir="$here/build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
"$here/scripts/build-dashboard.sh" || echo "build: dashboard not built; the agent will serve its 'not built' page" >&2
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
