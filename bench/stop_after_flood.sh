#!/usr/bin/env bash
# The stop right after a spoofed SYN flood, on a veth pair into the agent's own namespace (see
# live_common.sh): FLOWS (1,000,000, the flow table's bound) SYNs from as many sources to the listening
# port at FLOOD_RATE frames/s, one pass, so that the table holds one flow per frame; SIGTERM as soon as
# the replay has ended (what the kernel still holds for the capture socket is read at the stop).
# Reported: the exit status and the stop line, the time from SIGTERM to the process's end, the rows
# stored (in `connections`, and set aside for the next start) against the frames sent and the frames
# the agent said it lost, and the load average; then, when rows were set aside, how long the next
# start took to move them into `connections`.
# Target: status 0, the stop line, every flow stored, within the stop's 10 s.
#
# Usage (root): bench/stop_after_flood.sh
#   BUILD=build/release   FLOWS=1000000   FLOOD_RATE=100000   AGENT_CPUS=0,1 (taskset for the agent
#   alone; unset: every processor)   ROUNDS=1
set -euo pipefail
source "$(dirname "$0")/live_common.sh"

flows=${FLOWS:-1000000}
rate=${FLOOD_RATE:-100000}
rounds=${ROUNDS:-1}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: scripts/install-deps.sh installs it" >&2; exit 1; }

make_network
start_listener
echo "generating $flows spoofed SYNs in $work"
"$gen_bin" "$work/flood.pcap" synflood "$flows" "$owned_port" "$flows"

rows_of() { sqlite3 -readonly "file:$work/agent/corvantide.db?mode=ro" "SELECT count(*) FROM $1"; }

for ((round = 1; round <= rounds; round++)); do
  rm -rf "$work/agent"
  start_agent
  echo "== round $round: agent pid $agent_pid on processors ${AGENT_CPUS:-all}; load $(load_avg)"
  in_send tcpreplay -i "$if_send" --pps="$rate" -q "$work/flood.pcap" >"$work/replay.out" 2>&1 || true
  sent=$(sed -n 's/.*Actual: \([0-9]*\) packets.*/\1/p' "$work/replay.out" | tail -1)
  lines_before_stop=$(out_lines)
  load=$(load_avg)
  began=$(date +%s%N)
  kill -TERM "$agent_pid"
  status=0
  wait "$agent_pid" || status=$?
  ended=$(date +%s%N)
  agent_pid=
  indexed=$(rows_of connections)
  set_aside=$(rows_of connections_set_aside)
  stored=$((indexed + set_aside))
  read -r lost kernel agent_lost <<<"$(reported_drops 0)"
  stop_line=no
  tail -n +"$((lines_before_stop + 1))" "$work/agent.out" | grep -qF "🛑 Agent arrêté (SIGTERM): données en attente enregistrées" &&
    stop_line=yes
  awk -v b="$began" -v e="$ended" 'BEGIN { printf "  SIGTERM to exit: %.2f s\n", (e - b) / 1e9 }'
  echo "  status $status, stop line: $stop_line; frames sent $sent, reported lost $lost (kernel $kernel, agent $agent_lost)"
  echo "  rows stored: $stored of $sent flows sent ($((sent - lost)) seen): $indexed in connections, $set_aside set aside" \
    "for the next start; load at SIGTERM $load"
  grep -E "ERROR|📉 Connexions" "$work/agent.out" | tail -n 5 | sed 's/^/  /' || true
  if ((set_aside > 0)); then
    # The next start moves what the stop set aside into connections.
    start_agent
    if wait_for_text "$work/agent.out" 300 "connexions mises de côté au dernier arrêt replacées"; then
      grep -F "replacées" "$work/agent.out" | tail -n 1 | sed 's/^/  next start: /'
    else
      echo "  next start: the rows set aside were not moved within 300 s"
    fi
    echo "  after the next start: $(rows_of connections) in connections, $(rows_of connections_set_aside) set aside"
    kill -TERM "$agent_pid"
    wait "$agent_pid" || true
    agent_pid=
  fi
done
