#!/usr/bin/env bash
# The agent under a spoofed SYN flood, on a veth pair into its own namespace (see live_common.sh).
#
# 1. A flood from 1,000,000 spoofed sources for FLOOD_SECONDS: the agent's RSS before, at its peak and
#    every 15 s for IDLE_WAIT s after the flood (flows idle for 120 s end at the next 120-s flush, so
#    the table is empty within 240 s of the last frame; a datagram a second meanwhile, as on a live link);
#    the growth per tracked flow at the peak.
#    Targets: peak under 300 MB, back to the idle level afterwards, under 256 bytes per flow.
# 2. A flood at FLOOD_RATE for FLOOD_SECONDS with wrk's 64 connections on /api/health meanwhile: RSS,
#    the agent's log bytes per second and the API's p99.
# 3. NEW_FLOWS (3,000,000) distinct spoofed flows at FLOOD_RATE, one pass, so the table stays at its
#    bound and every new flow ends the longest-idle one: the rows `connections` gained once the
#    flushes are over (every flow must be there), the flows the agent said it lost, the RSS peak.
#
# Usage (root): bench/flood_load.sh
#   BUILD=build/release   FLOOD_RATE=100000 (frames/s; the highest rate live_capture.sh shows the
#   capture keeping up with)   FLOOD_SECONDS=60   IDLE_WAIT=300   NEW_FLOWS=3000000   PARTS="1 2 3"
set -euo pipefail
source "$(dirname "$0")/live_common.sh"

rate=${FLOOD_RATE:-100000}
seconds=${FLOOD_SECONDS:-60}
idle_wait=${IDLE_WAIT:-300}
new_flows=${NEW_FLOWS:-3000000}
parts=${PARTS:-1 2 3}
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: scripts/install-deps.sh installs it" >&2; exit 1; }

make_network
start_listener
if [[ " $parts " == *" 1 "* || " $parts " == *" 2 "* ]]; then
  echo "generating the flood capture in $work"
  # One pass of the file is one frame per source; the replay loops over it.
  "$gen_bin" "$work/flood.pcap" synflood 1000000 "$owned_port" 1000000
fi
start_agent
sleep 10
idle_kb=$(rss_kb)
echo "agent pid $agent_pid; idle RSS $((idle_kb / 1024)) MB; load $(load_avg)"

# Samples the agent's RSS every second into $1 until killed.
sample_rss() {
  while kill -0 "$agent_pid" 2>/dev/null; do
    rss_kb >>"$1"
    sleep 1
  done
}

flood() {
  in_send tcpreplay -i "$if_send" --pps="$rate" --loop=0 --limit=$((rate * seconds)) -q "$work/flood.pcap" \
    >"$work/replay.out" 2>&1 || true
  sed -n 's/.*Actual: \([0-9]*\) packets.*/\1/p' "$work/replay.out" | tail -1
}

log_bytes() { cat "$work/agent.out" "$work/agent.err" | wc -c; }

connection_rows() { sqlite3 -readonly "file:$work/agent/corvantide.db?mode=ro" "SELECT count(*) FROM connections"; }

# Waits until `connections` stops growing, then prints it: unchanged for 260 s, since a flow idle
# for 120 s is written at the first 120-s flush after that, up to 240 s after its last frame.
settled_rows() {
  local last now same=0
  last=$(connection_rows)
  while ((same < 26)); do
    sleep 10
    now=$(connection_rows)
    if [[ $now == "$last" ]]; then same=$((same + 1)); else same=0; last=$now; fi
  done
  echo "$last"
}

# Flows the agent said it lost before writing them, in its lines after line $1 of its output.
reported_lost_flows() {
  tail -n +"$(($1 + 1))" "$work/agent.out" | sed -n 's/.*📉 Connexions: \([0-9]*\) flux perdus.*/\1/p' |
    awk '{ t += $1 } END { print t + 0 }'
}

if [[ " $parts " == *" 1 "* ]]; then
  echo "== 1. 1,000,000-source SYN flood at $rate frames/s for $seconds s"
  : >"$work/rss1"
  sample_rss "$work/rss1" &
  sampler=$!
  extra_pids=("$sampler")
  before_packets=$(packets_total)
  sent=$(flood)
  after_packets=$(settled_packets)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  extra_pids=()
  peak_kb=$(sort -n "$work/rss1" | tail -1)
  analysed=$((after_packets - before_packets))
  tracked=$((analysed < 1000000 ? analysed : 1000000))
  echo "  sent $sent, analysed $analysed; RSS idle $((idle_kb / 1024)) MB, peak $((peak_kb / 1024)) MB (load $(load_avg))"
  awk -v p="$peak_kb" -v i="$idle_kb" -v n="$tracked" 'BEGIN { if (n > 0) printf "  growth per tracked flow at the peak (%d flows, table bound 1,000,000): %.0f bytes\n", n, (p - i) * 1024 / n }'
  # The flows end at the flushes after the flood, and writing them out can cost more memory than
  # holding them did: the peak counts the whole idle wait too.
  : >"$work/rss1.after"
  sample_rss "$work/rss1.after" &
  sampler=$!
  # A live machine's link is never silent for long, and the detectors drop what a flood left them on
  # the first packet after their period: one datagram a second stands in for that traffic.
  in_send python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    s.sendto(b"tick", ("198.18.0.1", 9))
    time.sleep(1)
' &
  pinger=$!
  extra_pids=("$sampler" "$pinger")
  for ((t = 15; t <= idle_wait; t += 15)); do
    sleep 15
    echo "  +${t}s after the flood: RSS $(( $(rss_kb) / 1024 )) MB"
  done
  kill "$sampler" "$pinger"; wait "$sampler" "$pinger" 2>/dev/null || true
  extra_pids=()
  after_peak_kb=$(sort -n "$work/rss1.after" | tail -1)
  echo "  RSS peak after the flood (the flushes included): $((after_peak_kb / 1024)) MB (load $(load_avg))"
fi

if [[ " $parts " == *" 2 "* ]]; then
  echo "== 2. SYN flood at $rate frames/s for $seconds s with wrk -c64 on /api/health"
  : >"$work/rss2"
  sample_rss "$work/rss2" &
  sampler=$!
  extra_pids=("$sampler")
  before_log=$(log_bytes)
  before_lines=$(out_lines)
  before_packets=$(packets_total)
  ip netns exec "$ns_agent" wrk -t4 -c64 -d"${seconds}s" --latency -H 'Host: 127.0.0.1:7878' http://127.0.0.1:7878/api/health \
    >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  extra_pids+=("$wrk_pid")
  sent=$(flood)
  wait "$wrk_pid" || true
  after_log=$(log_bytes)
  after_packets=$(settled_packets)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  extra_pids=()
  peak_kb=$(sort -n "$work/rss2" | tail -1)
  p99=$(awk '/^ +99%/ { print $2 }' "$work/wrk.out")
  rps=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out")
  read -r lost kernel agent_lost <<<"$(reported_drops "$before_lines")"
  echo "  sent $sent, analysed $((after_packets - before_packets)), reported lost $lost (kernel $kernel, agent $agent_lost)"
  echo "  RSS peak $((peak_kb / 1024)) MB, now $(( $(rss_kb) / 1024 )) MB"
  awk -v b="$before_log" -v a="$after_log" -v s="$seconds" 'BEGIN { printf "  agent log: %.0f bytes/s\n", (a - b) / s }'
  echo "  /api/health: $rps requests/s, p99 $p99 (load $(load_avg))"
  grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | sed 's/^/  /' || true
fi

if [[ " $parts " == *" 3 "* ]]; then
  echo "== 3. $new_flows new flows past the bound at $rate frames/s, one pass"
  "$gen_bin" "$work/new_flows.pcap" synflood "$new_flows" "$owned_port" "$new_flows"
  rows_before=$(settled_rows)
  before_lines=$(out_lines)
  : >"$work/rss3"
  sample_rss "$work/rss3" &
  sampler=$!
  extra_pids=("$sampler")
  in_send tcpreplay -i "$if_send" --pps="$rate" -q "$work/new_flows.pcap" >"$work/replay3.out" 2>&1 || true
  sent=$(sed -n 's/.*Actual: \([0-9]*\) packets.*/\1/p' "$work/replay3.out" | tail -1)
  rows_after=$(settled_rows)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  extra_pids=()
  peak_kb=$(sort -n "$work/rss3" | tail -1)
  read -r lost _ _ <<<"$(reported_drops "$before_lines")"
  echo "  sent $sent, frames reported lost $lost; rows written $((rows_after - rows_before)) of $new_flows flows;" \
    "flows reported lost $(reported_lost_flows "$before_lines")"
  echo "  RSS peak $((peak_kb / 1024)) MB, now $(( $(rss_kb) / 1024 )) MB (load $(load_avg))"
fi
