#!/usr/bin/env bash
# Read views of the real agent over a real database of 100,000 connections and 100,000 alerts: wrk
# against three list routes, then the time and the server's peak memory of a 100,000-alert CSV export.
# The agent runs in a network namespace of its own (root), so port 7878 and its downloads stay private.
#
# Usage: bench/api_views_wrk.sh [agent-binary]   (default build/release/corvantide-agent)
#   DURATION=10s THREADS=4 CONNECTIONS=64  wrk settings
# Targets: p99 under 20 ms for the list routes at 64 connections; the export under 1 s and 64 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/release/corvantide-agent}")
export DURATION=${DURATION:-10s} THREADS=${THREADS:-4} CONNECTIONS=${CONNECTIONS:-64}
[[ $(id -u) == 0 ]] || { echo "needs root for a network namespace" >&2; exit 1; }
command -v wrk >/dev/null && command -v sqlite3 >/dev/null || { echo "needs wrk and sqlite3" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Everything below runs inside one private network namespace with only loopback.
unshare -n bash -s "$agent" "$work" <<'INNER'
set -euo pipefail
agent=$1 work=$2
ip link set lo up
cd "$work"

start_agent() {
  "$agent" >"$work/agent.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null -H 'Host: 127.0.0.1:7878' http://127.0.0.1:7878/api/health && return 0
    sleep 0.1
  done
  echo "agent did not answer" >&2; cat "$work/agent.log" >&2; exit 1
}

# The schema comes from the agent's own start-up; the rows are added while it is stopped.
start_agent; kill "$pid"; wait "$pid" || true
sqlite3 corvantide.db <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at)
SELECT '10.0.0.2', '81.2.' || (i % 250) || '.' || (i % 199), 40000 + (i % 20000), 443, 'TCP', 'proc' || (i % 50), i, 2 * i,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i % 86400) || ' seconds'), NULL FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category, severity, threat_name,
                           source, confidence, country_code, asn, is_vpn, anomaly_score, bytes)
SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' seconds'), '198.51.' || (i % 250) || '.' || (i % 199),
       '81.2.69.' || (i % 250), 443, 'TCP', 'proc, "' || (i % 50) || '"', i, 'port_scan', 'high', 'scan ' || i, 'behavioral',
       80, 'US', 15169, 0, 60, i FROM n;
SQL
start_agent
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for route in /api/connections '/api/threats/alerts?limit=200' /api/stats/overview; do
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H 'Host: 127.0.0.1:7878' "http://127.0.0.1:7878$route")
  echo "$out" | awk -v r="$route" '/Requests\/sec/ {rps = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Non-2xx/ {bad = $NF}
    END {printf "%-32s %10s req/s  p50 %8s  p99 %8s  non-2xx %s\n", r, rps, p50, p99, (bad == "" ? 0 : bad)}'
done
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
# A fresh peak for the export alone (writing 5 to clear_refs resets VmHWM to the current RSS).
echo 5 > /proc/$pid/clear_refs
timing=$(curl -s -o "$work/alerts.csv" -w '%{time_total} %{size_download}' -H 'Host: 127.0.0.1:7878' \
  'http://127.0.0.1:7878/api/export/alerts?format=csv')
hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
lines=$(wc -l < "$work/alerts.csv")
echo "CSV export: $lines lines, ${timing#* } bytes in ${timing% *} s; server RSS ${rss_before} kB before, peak ${hwm} kB during (+$(( (hwm - rss_before) / 1024 )) MiB)"
kill "$pid"; wait "$pid" || true
INNER
