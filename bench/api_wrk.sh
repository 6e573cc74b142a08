#!/usr/bin/env bash
# Load figures of a running agent's HTTP server: wrk for 10 s with keep-alive against the dashboard
# page and one JSON route, then a run with 1000 open connections.
# Usage: bench/api_wrk.sh [base-url] (default http://127.0.0.1:7878)
set -euo pipefail
base=${1:-http://127.0.0.1:7878}
duration=${DURATION:-10s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}

command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
if ! curl -sS -o /dev/null --max-time 2 -H "Host: 127.0.0.1:7878" "$base/"; then
  echo "no agent answers at $base" >&2
  exit 1
fi

run() {
  local label=$1 url=$2 conns=$3
  echo "== $label: $url ($threads threads, $conns connections, $duration)"
  wrk -t"$threads" -c"$conns" -d"$duration" --latency -H 'Host: 127.0.0.1:7878' "$url" \
    | awk '/Requests\/sec/ {print "requests/s: " $2}
           /^ +Latency +[0-9]/ {print "latency avg: " $2 "  stdev: " $3 "  max: " $4}
           /^ +50%/ {print "p50: " $2} /^ +90%/ {print "p90: " $2} /^ +99%/ {print "p99: " $2}
           /Non-2xx/ {print "non-2xx answers: " $NF}
           /Socket errors/ {print}'
}

run "dashboard page" "$base/" "$connections"
run "JSON route" "$base/api/health" "$connections"
run "dashboard page, 1000 connections" "$base/" 1000
