#!/usr/bin/env bash
# Live capture under load: the real agent (Release) and tcpdump watch the same end of a veth pair while
# tcpreplay sends a capture from the other end, at fixed rates and at top speed. Per run it prints the
# frames sent, the frames tcpdump captured, the frames the agent analysed (its own packets_total),
# the losses the agent reported (its 5-s capture lines: kernel and agent), and the CPU of the agent's
# busiest thread (the capture thread under this load) from /proc/<pid>/task/<tid>/stat.
#
# Usage (root): bench/live_capture.sh
#   BUILD=build/release           the tree holding corvantide-agent and bench/make_live_pcap
#   KINDS="owned unowned synflood" traffic: conversations with a listening port, scans and probes of
#                                  closed ports, a SYN flood from spoofed sources to the listening port
#   RATES="100000 300000 top"      frames/s per run ("top": as fast as tcpreplay sends)
#   SECONDS_PER_RUN=10             length of a fixed-rate run; a top-speed run sends TOP_FRAMES frames
#   TOP_FRAMES=3000000
#
# Target: at 100,000 and 300,000 frames/s the agent analyses at least 99.9 % of what tcpdump captures;
# at top speed every frame it lost is reported. Other builds load the machine: the load average is
# printed with every run.
set -euo pipefail
source "$(dirname "$0")/live_common.sh"

kinds=${KINDS:-owned unowned synflood}
rates=${RATES:-100000 300000 top}
seconds=${SECONDS_PER_RUN:-10}
top_frames=${TOP_FRAMES:-3000000}

make_network
start_listener

echo "generating captures in $work"
for kind in $kinds; do
  case $kind in
    owned) "$gen_bin" "$work/$kind.pcap" owned 1000000 "$owned_port" ;;
    unowned) "$gen_bin" "$work/$kind.pcap" unowned 1000000 "$owned_port" ;;
    synflood) "$gen_bin" "$work/$kind.pcap" synflood 1000000 "$owned_port" 100000 ;;
    *) echo "unknown kind $kind" >&2; exit 2 ;;
  esac
done

start_agent
echo "agent pid $agent_pid, capture on $if_agent; load $(load_avg)"
printf '%-9s %-8s %10s %10s %10s %8s %10s %10s %10s %8s %8s\n' kind rate sent tcpdump analysed "analysed%" \
  "lost" "kernel" "agent" "cpu_s" "cpu%"

last_settled=
one_run() {
  local kind=$1 rate=$2 limit pace
  if [[ $rate == top ]]; then
    limit=$top_frames
    pace=(--topspeed)
  else
    limit=$((rate * seconds))
    pace=(--pps="$rate")
  fi

  ip netns exec "$ns_agent" tcpdump -i "$if_agent" -n -s 96 -B 262144 -w /dev/null 'tcp or udp' 2>"$work/tcpdump.err" &
  local tcpdump_pid=$!
  extra_pids=("$tcpdump_pid")
  wait_for_text "$work/tcpdump.err" 10 "listening on" || { cat "$work/tcpdump.err" >&2; exit 1; }

  local before_packets before_lines start end
  before_packets=${last_settled:-$(settled_packets)}
  before_lines=$(out_lines)
  thread_ticks >"$work/ticks.before"
  start=$(date +%s.%N)
  in_send tcpreplay -i "$if_send" "${pace[@]}" --loop=0 --limit="$limit" -q "$work/$kind.pcap" >"$work/replay.out" 2>&1 || true
  end=$(date +%s.%N)
  thread_ticks >"$work/ticks.after"

  local after_packets
  # The agent's count settles once its queues are empty; its loss line of the last period follows.
  after_packets=$(settled_packets)
  last_settled=$after_packets
  sleep 6
  kill -TERM "$tcpdump_pid" 2>/dev/null || true
  wait "$tcpdump_pid" 2>/dev/null || true
  extra_pids=()

  local sent failed captured analysed busiest tid ticks hz cpu_s cpu_pct drops
  sent=$(sed -n 's/.*Actual: \([0-9]*\) packets.*/\1/p' "$work/replay.out" | tail -1)
  failed=$(sed -n 's/.*Failed packets: *\([0-9]*\).*/\1/p' "$work/replay.out" | tail -1)
  sent=$(( ${sent:-0} - ${failed:-0} ))
  captured=$(sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$work/tcpdump.err")
  analysed=$((after_packets - before_packets))
  busiest=$(busiest_thread "$work/ticks.before" "$work/ticks.after")
  tid=${busiest% *}
  ticks=${busiest#* }
  hz=$(getconf CLK_TCK)
  cpu_s=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  cpu_pct=$(awk -v c="$cpu_s" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 100 * c / (e - s) }')
  drops=$(reported_drops "$before_lines")
  local pct
  pct=$(awk -v a="$analysed" -v c="${captured:-0}" 'BEGIN { if (c > 0) printf "%.3f", 100 * a / c; else print "-" }')
  read -r lost kernel agent_lost <<<"$drops"
  printf '%-9s %-8s %10s %10s %10s %8s %10s %10s %10s %8s %8s   (thread %s, load %s)\n' "$kind" "$rate" "$sent" \
    "${captured:-?}" "$analysed" "$pct" "$lost" "$kernel" "$agent_lost" "$cpu_s" "$cpu_pct" "$tid" "$(load_avg)"
}

for kind in $kinds; do
  for rate in $rates; do
    one_run "$kind" "$rate"
  done
done
echo "agent RSS at the end: $(( $(rss_kb) / 1024 )) MB"
