#!/usr/bin/env bash
# Installs what building and running need, builds the agent and runs it in the current directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" runtime
"$here/scripts/build.sh" Release -DCORVANTIDE_TESTS=OFF
exec "$here/build/release/corvantide-agent" "$@"
