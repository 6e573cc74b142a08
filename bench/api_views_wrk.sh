#!/usr/bin/env bash
# Read views of the real agent over real databases: a store of 1,000,000 connections and 100,000 alerts,
# then one of 10,000,000 connections (same alerts). For each store: wrk against every listed route at 1,
# 64 and 1,000 connections (req/s and p99), /api/stats/overview alone and beside 8 clients of
# /api/connections, and the agent's memory during a 100,000-row export (CSV, then JSON).
# The stores are filled by SQLite bulk inserts while the agent is stopped, not through the agent; the
# agent runs in a network namespace of its own (root), so port 7878 and its downloads stay private.
#
# Usage: bench/api_views_wrk.sh [agent-binary]   (default build/release/corvantide-agent)
#   DURATION=5s THREADS=4   wrk settings;  STORES="1000000 10000000"  connection counts to run
#   ONLY=regex   measure only the routes that match it (the stores are built as always)
#   WRITES=agent the writes between and during measurements go through the agent's own writer (a
#                setting saved by the API) rather than another process's connection
# Targets: every view's p99 under 100 ms at 1M connections and 100k alerts with 64 clients, under
# 300 ms at 10M; overview p99 under 10 ms beside 8 connection clients; the agent's memory grows by
# less than 20 MB during a 100,000-row export.
# The views keep their answers until the store changes, so wrk's repeated requests are mostly served
# from what was kept; the bench also times requests that each follow a write (the answer built
# afresh) and runs wrk at 64 clients while a write lands every second.
# The connections of the last hour are added right before the measurement (stamped relative to it),
# so that the recent windows of the top-apps view hold their share of the rows however long the
# store took to fill and index.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/release/corvantide-agent}")
export DURATION=${DURATION:-5s} THREADS=${THREADS:-4} STORES=${STORES:-"1000000 10000000"} ONLY=${ONLY:-.} WRITES=${WRITES:-}
[[ $(id -u) == 0 ]] || { echo "needs root for a network namespace" >&2; exit 1; }
command -v wrk >/dev/null && command -v sqlite3 >/dev/null || { echo "needs wrk and sqlite3" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GeoIP data, so that every listed destination is looked up and classed as with real files.
mkdir -p "$work/geoip"
perl "$here/bench/views_geoip.pl" "$work/geoip"
export CORVANTIDE_GEOIP_DIR="$work/geoip"

# Everything below runs inside one private network namespace with only loopback.
unshare -n bash -s "$agent" "$work" <<'INNER'
set -euo pipefail
agent=$1 work=$2
ip link set lo up
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cd "$work"
host='Host: 127.0.0.1:7878'

start_agent() {
  "$agent" >>"$work/agent.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    curl -s -o /dev/null -H "$host" http://127.0.0.1:7878/api/health && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "agent did not answer" >&2; tail -20 "$work/agent.log" >&2; exit 1
}
stop_agent() { kill "$pid"; wait "$pid" || true; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Requests whose clients gave up are still answered; wait until that backlog is gone before measuring on
# (probed through a view of the shared read connections: the overview has a connection of its own).
settle() {
  for _ in $(seq 1 120); do
    t=$(curl -s -o /dev/null -w '%{time_total}' -H "$host" 'http://127.0.0.1:7878/api/threats/alerts?limit=1' || echo 9)
    awk -v t="$t" 'BEGIN {exit !(t < 0.05)}' && return 0
    sleep 1
  done
}

# wrk's summary as one line: route, connections, req/s, p50, p99, errors.
run_wrk() {
  local route=$1 conns=$2 threads=$THREADS
  [[ $route =~ $ONLY ]] || return 0
  (( threads > conns )) && threads=$conns
  wrk -t"$threads" -c"$conns" -d"$DURATION" --timeout 30s --latency -H "$host" "http://127.0.0.1:7878$route" |
    awk -v r="$route" -v c="$conns" -v l="$(load)" '/Requests\/sec/ {rps = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
      /Non-2xx/ {bad = $NF} /Socket errors/ {err = $0}
      END {printf "  %-52s c=%-5s %9s req/s  p50 %9s  p99 %9s  non-2xx %s %s  load %s\n", r, c, rps, p50, p99,
           (bad == "" ? 0 : bad), err, l}'
  settle
}

# The schema and the indexes come from the agent's own start-up; rows are added while it is stopped.
start_agent; stop_agent
alerts=100000
sqlite3 corvantide.db <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $alerts)
INSERT INTO threat_alerts (ts, src_ip, dst_ip, dst_port, protocol, process_name, process_pid, category, severity, threat_name,
                           source, confidence, country_code, asn, is_vpn, anomaly_score, bytes)
SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' seconds'), '198.51.' || (i % 250) || '.' || (i % 199),
       '81.2.69.' || (i % 250), 443, 'TCP', 'proc, "' || (i % 50) || '"', i, 'port_scan', 'high', 'scan ' || i, 'behavioral',
       80, 'US', 15169, 0, 60, i FROM n;
-- Open incidents of 200 of the alerts' sources, as a correlation leaves them.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO incidents (src_ip, first_seen, last_seen, alert_count, categories, max_severity, country_code, status)
SELECT '198.51.' || (i % 250) || '.' || (i % 199), strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-3600 seconds'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' seconds'), 2, 'port_scan', 'high', 'US', 'open' FROM n;
SQL

# One write through another connection (or the agent's own writer): the views see it as a change of
# the store.
write_once() {
  if [[ ${WRITES:-} == agent ]]; then
    curl -s -o /dev/null -X PUT -H "$host" -H 'Content-Type: application/json' -d '{"level": "medium"}' \
      http://127.0.0.1:7878/api/config/analysis-level
    return
  fi
  sqlite3 -cmd '.timeout 10000' corvantide.db \
    "INSERT INTO community_alerts (severity, message, app_name, seen_by_n, received_at) VALUES ('low', 'bench', 'b', 1, datetime('now'))"
}
# Single requests, each right after a write: median and worst of 10.
after_writes() {
  local route=$1 times=()
  [[ $route =~ $ONLY ]] || return 0
  for _ in $(seq 1 10); do
    write_once
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "$host" "http://127.0.0.1:7878$route")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v r="$route" -v l="$(load)" '{t[NR] = $1 * 1000}
    END {printf "  %-52s after each write: median %7.1f ms  worst %7.1f ms  (10 requests)  load %s\n", r,
         (t[5] + t[6]) / 2, t[NR], l}'
}
# wrk at 64 clients while a write lands every second.
wrk_with_writes() {
  local route=$1
  [[ $route =~ $ONLY ]] || return 0
  ( while [[ ! -e "$work/writes.stop" ]]; do write_once; sleep 1; done ) &
  local writer=$!
  run_wrk "$route" 64 | sed 's/$/  (a write each second)/'
  touch "$work/writes.stop"; wait "$writer"; rm -f "$work/writes.stop"
}

have=0
for target in $STORES; do
  # Connections of the last day only: the compaction at start folds away anything older than 24 h.
  # All but the last hour's now; that hour's right before the measurement.
  recent=$(( (target - have) * 3600 / 86000 ))
  bulk_end=$(( target - recent ))
  t0=$(date +%s)
  sqlite3 corvantide.db <<SQL
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
-- The views' indexes are made again by the agent at its start, as on a database from before them.
DROP INDEX IF EXISTS idx_connections_started;
DROP INDEX IF EXISTS idx_connections_last_activity;
DROP INDEX IF EXISTS idx_connections_group;
WITH RECURSIVE n(i) AS (SELECT $have + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $bulk_end)
INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at)
SELECT '10.0.0.2', '81.2.' || (i % 250) || '.' || (i % 199), 40000 + (i % 20000), CASE i % 7 WHEN 0 THEN 53 ELSE 443 END,
       CASE i % 7 WHEN 0 THEN 'UDP' ELSE 'TCP' END, 'proc' || (i % 50), i % 100000, 2 * (i % 100000),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (86000 - ((i - $have) * 82400 / ($bulk_end - $have))) || ' seconds'),
       CASE WHEN i % 5 = 0 THEN NULL
            ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (86000 - ((i - $have) * 82400 / ($bulk_end - $have))) || ' seconds',
                          '+30 seconds') END
FROM n;
SQL
  t1=$(date +%s)
  start_agent
  t2=$(date +%s)
  # Right after start the background traceroute runs its first pass (50 children, one after another,
  # each failing at once here for want of a route) and the feeds fail their downloads: measuring
  # beside that burst of child processes measures their forks, not the views.
  sleep 20
  t3=$(date +%s)
  sqlite3 -cmd '.timeout 30000' corvantide.db <<SQL
WITH RECURSIVE n(i) AS (SELECT $bulk_end + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $target)
INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at)
SELECT '10.0.0.2', '81.2.' || (i % 250) || '.' || (i % 199), 40000 + (i % 20000), CASE i % 7 WHEN 0 THEN 53 ELSE 443 END,
       CASE i % 7 WHEN 0 THEN 'UDP' ELSE 'TCP' END, 'proc' || (i % 50), i % 100000, 2 * (i % 100000),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (3600 - ((i - $bulk_end) * 3600 / $recent)) || ' seconds'),
       CASE WHEN i % 5 = 0 THEN NULL
            ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (3600 - ((i - $bulk_end) * 3600 / $recent)) || ' seconds',
                          '+30 seconds') END
FROM n;
SQL
  have=$target
  echo "   the last hour's $recent connections added in $(( $(date +%s) - t3 )) s, just before the measurement"
  rows=$(sqlite3 corvantide.db 'SELECT COUNT(*) FROM connections')
  echo "== store: $rows connections, $alerts alerts; filled in $((t1 - t0)) s, agent answering after $((t2 - t1)) s" \
       "(indexes made at start); db $(du -m corvantide.db | cut -f1) MiB; load $(load)"
  echo "   plan of the aggregated view's scan: $(sqlite3 corvantide.db "EXPLAIN QUERY PLAN SELECT COALESCE(ended_at, started_at), process_name, dst_ip, dst_port, protocol FROM connections ORDER BY COALESCE(ended_at, started_at) DESC" | tr '\n' ' ')"
  routes=(/api/connections '/api/connections?limit=2000' '/api/connections?raw=true&limit=2000' /api/stats/top-apps
          '/api/stats/top-apps?window_secs=300&limit=50' '/api/stats/top-apps?window_secs=3600&limit=50'
          '/api/stats/top-apps?window_secs=86400&limit=50' /api/world-attacks /api/threats/alerts
          '/api/threats/alerts?limit=1000' '/api/threats/alerts?severity=high&limit=1000' /api/stats/overview
          /api/incidents /api/incidents/1/alerts /api/playbook/rules)
  echo "   rows in the windows: $(sqlite3 corvantide.db "SELECT COUNT(*) FROM connections WHERE started_at >= strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-300 seconds')") in the last 300 s," \
       "$(sqlite3 corvantide.db "SELECT COUNT(*) FROM connections WHERE started_at >= strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-3600 seconds')") in the last 3600 s"
  # 64 clients first: the targets are set there, and the recent windows are fullest.
  for conns in 64 1 1000; do
    for route in "${routes[@]}"; do run_wrk "$route" "$conns"; done
  done
  kept=(/api/connections '/api/connections?limit=2000' '/api/connections?raw=true&limit=2000' /api/stats/top-apps
        '/api/stats/top-apps?window_secs=300&limit=50' '/api/stats/top-apps?window_secs=3600&limit=50'
        '/api/stats/top-apps?window_secs=86400&limit=50' /api/threats/alerts '/api/threats/alerts?limit=1000'
        '/api/threats/alerts?severity=high&limit=1000')
  echo "  answers built afresh (each request right after a write), and 64 clients with a write each second:"
  for route in "${kept[@]}"; do after_writes "$route"; done
  for route in "${kept[@]}"; do wrk_with_writes "$route"; done
  echo "  once, at full window: $(curl -s -o /dev/null -w '%{time_total} s' -H "$host" 'http://127.0.0.1:7878/api/stats/top-apps?window_secs=86400&limit=50') for /api/stats/top-apps?window_secs=86400&limit=50"
  for route in '/api/export/alerts?format=csv' /api/export/alerts; do run_wrk "$route" 1; done

  echo "  overview alone, then beside 8 clients of /api/connections:"
  run_wrk /api/stats/overview 1
  wrk -t4 -c8 -d"$((${DURATION%s} + 4))s" --timeout 30s -H "$host" http://127.0.0.1:7878/api/connections >"$work/bg.txt" &
  bg=$!
  sleep 2
  run_wrk /api/stats/overview 1
  wait "$bg"
  awk '/Requests\/sec/ {printf "  (the 8 clients of /api/connections meanwhile: %s req/s)\n", $2}' "$work/bg.txt"

  for format in csv json; do
    rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    anon_before=$(awk '/RssAnon/ {print $2}' /proc/$pid/status)
    # A fresh peak for the export alone (writing 5 to clear_refs resets VmHWM to the current RSS).
    echo 5 > /proc/$pid/clear_refs
    # VmHWM counts the database pages the read connections map (the kernel's cache, shared and
    # reclaimable) with the agent's own memory; the agent's own (anonymous) memory is sampled apart.
    ( peak=0; while [[ ! -e "$work/export.done" ]]; do
        a=$(awk '/RssAnon/ {print $2}' /proc/$pid/status); (( a > peak )) && peak=$a; sleep 0.01
      done; echo "$peak" > "$work/anon.peak" ) &
    sampler=$!
    timing=$(curl -s -o "$work/alerts.$format" -w '%{time_total} %{size_download}' -H "$host" \
      "http://127.0.0.1:7878/api/export/alerts?format=$format")
    touch "$work/export.done"; wait "$sampler"; rm -f "$work/export.done"
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
    anon_peak=$(cat "$work/anon.peak")
    echo "  $format export: $(wc -l < "$work/alerts.$format") lines, ${timing#* } bytes in ${timing% *} s;" \
         "agent RSS ${rss_before} kB before, peak ${hwm} kB during (+$(( (hwm - rss_before) / 1024 )) MiB);" \
         "own memory (RssAnon) ${anon_before} kB before, peak ${anon_peak} kB (+$(( (anon_peak - anon_before) / 1024 )) MiB); load $(load)"
  done
  stop_agent
done
INNER
