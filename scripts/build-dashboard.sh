#!/usr/bin/env bash
# Builds dashboard/dist (the four files the agent embeds) when its sources changed since the last build.
# Exits non-zero when Node or npm is missing or the build fails; dist is then left as it was.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dash="$here/dashboard"
stamp="$here/build/.dashboard-stamp"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "build-dashboard: node and npm are needed" >&2
  exit 1
fi
mkdir -p "$here/build"
if [ -f "$stamp" ] && [ -f "$dash/dist/index.html" ] && \
   [ -z "$(find "$dash/src" "$dash/public" "$dash/index.html" "$dash/package.json" "$dash/package-lock.json" \
            "$dash/vite.config.ts" "$dash/tsconfig.json" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
cd "$dash"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build >/dev/null
touch "$stamp"
