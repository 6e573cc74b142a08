#!/usr/bin/env bash
# Live capture under load: the real agent (Release) and tcpdump watch the same end of a veth pair while
# bench/frame_sender (sendmmsg on packet sockets, several threads) sends a capture from the other end,
# at fixed rates and at top speed. Per run it prints the rate asked and the rate the sender achieved,
# the frames sent, the frames tcpdump captured, the frames the agent analysed (its own packets_total),
# the losses the agent reported (its 5-s capture lines: kernel and agent), for the hidden scan whether
# the agent alerted it, the CPU of the agent's busiest thread and of its $WORKERS busiest threads
# (the capture workers under this load) from /proc/<pid>/task/<tid>/stat, and the load average.
#
# Usage (root): bench/live_capture.sh
#   BUILD=build/release           the tree holding corvantide-agent, bench/make_live_pcap and bench/frame_sender
#   KINDS="owned unowned synflood hiddenscan"
#                                  traffic: conversations with a listening port, scans and probes of
#                                  closed ports, a SYN flood from 1,000,000 spoofed sources to the
#                                  listening port, and the same flood with a 20-port scan from one more
#                                  source inside it
#   RATES="100000 300000 1000000 1250000 top"
#                                  frames/s per run ("top": as fast as the sender goes)
#   WORKERS=                       the agent's CORVANTIDE_CAPTURE_WORKERS (unset: its default)
#   SENDER_THREADS=4               threads of the sender
#   SECONDS_PER_RUN=10             length of a fixed-rate run; a top-speed run sends TOP_FRAMES frames
#   TOP_FRAMES=10000000
#   PERF=                          a directory: each run is recorded by perf (all of the agent's threads,
#                                  during the send) and the busiest thread's profile is printed there
#
# Targets: one worker analyses every frame tcpdump captures of unowned scans and probes at 300,000
# frames/s; four workers lose nothing of the hidden scan at 1,000,000 frames/s and alert the scan, and at
# 1,250,000 frames/s count whatever they lose and still alert it. Other builds load the machine: the
# load average is printed with every run.
set -euo pipefail
source "$(dirname "$0")/live_common.sh"

kinds=${KINDS:-owned unowned synflood hiddenscan}
rates=${RATES:-100000 300000 1000000 1250000 top}
seconds=${SECONDS_PER_RUN:-10}
top_frames=${TOP_FRAMES:-10000000}
sender_threads=${SENDER_THREADS:-4}
workers=${WORKERS:-1}
scanner_net=198.19.200

make_network
start_listener

echo "generating captures in $work"
for kind in $kinds; do
  case $kind in
    owned) "$gen_bin" "$work/$kind.pcap" owned 1000000 "$owned_port" ;;
    unowned) "$gen_bin" "$work/$kind.pcap" unowned 1000000 "$owned_port" ;;
    synflood) "$gen_bin" "$work/$kind.pcap" synflood 1000000 "$owned_port" 1000000 ;;
    hiddenscan) ;;  # made for each run, with a scanner of its own
    *) echo "unknown kind $kind" >&2; exit 2 ;;
  esac
done

start_agent
echo "agent pid $agent_pid, capture on $if_agent, workers ${WORKERS:-default}; load $(load_avg)"
grep -F '🧵 Capture:' "$work/agent.out" || true
printf '%-10s %-8s %9s %10s %10s %10s %8s %9s %9s %9s %5s %7s %6s %7s\n' kind asked achieved sent tcpdump analysed \
  "analysed%" lost kernel agent scan cpu_s cpu% cpu_w%

last_settled=
run_index=0
one_run() {
  local kind=$1 rate=$2 limit asked capture scanner=-
  run_index=$((run_index + 1))
  if [[ $rate == top ]]; then
    limit=$top_frames
    asked=0
  else
    limit=$((rate * seconds))
    asked=$rate
  fi
  capture=$work/$kind.pcap
  if [[ $kind == hiddenscan ]]; then
    "$gen_bin" "$capture" hiddenscan 1000020 "$owned_port" 1000000 "$run_index"
    scanner=$scanner_net.$run_index
  fi

  ip netns exec "$ns_agent" tcpdump -i "$if_agent" -n -s 96 -B 262144 -w /dev/null 'tcp or udp' 2>"$work/tcpdump.err" &
  local tcpdump_pid=$!
  extra_pids=("$tcpdump_pid")
  wait_for_text "$work/tcpdump.err" 10 "listening on" || { cat "$work/tcpdump.err" >&2; exit 1; }

  local before_packets before_lines start end
  before_packets=${last_settled:-$(settled_packets)}
  before_lines=$(out_lines)
  thread_ticks >"$work/ticks.before"
  local perf_pid= perf_data=
  if [[ -n ${PERF:-} ]]; then
    mkdir -p "$PERF"
    perf_data=$PERF/$kind-$rate-w$workers.data
    perf record -q -F 499 -p "$agent_pid" -o "$perf_data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  start=$(date +%s.%N)
  in_send "$sender_bin" "$if_send" "$capture" "$asked" "$limit" "$sender_threads" >"$work/send.out" 2>&1 || true
  end=$(date +%s.%N)
  thread_ticks >"$work/ticks.after"
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi

  local after_packets
  # The agent's count settles once its queues are empty; its loss line of the last period follows.
  after_packets=$(settled_packets)
  last_settled=$after_packets
  sleep 6
  kill -TERM "$tcpdump_pid" 2>/dev/null || true
  wait "$tcpdump_pid" 2>/dev/null || true
  extra_pids=()

  local sent achieved captured analysed busiest tid ticks hz cpu_s cpu_pct cpu_w drops alerted=-
  sent=$(sed -n 's/^sent \([0-9]*\) frames.*/\1/p' "$work/send.out")
  achieved=$(sed -n 's/.*s: \([0-9]*\) frames\/s.*/\1/p' "$work/send.out")
  [[ -n $sent ]] || { cat "$work/send.out" >&2; sent=0; achieved=0; }
  captured=$(sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$work/tcpdump.err")
  analysed=$((after_packets - before_packets))
  busiest=$(busiest_thread "$work/ticks.before" "$work/ticks.after")
  tid=${busiest% *}
  ticks=${busiest#* }
  hz=$(getconf CLK_TCK)
  cpu_s=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  cpu_pct=$(awk -v c="$cpu_s" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 100 * c / (e - s) }')
  cpu_w=$(awk -v t="$(busiest_threads_ticks "$workers" "$work/ticks.before" "$work/ticks.after")" -v hz="$hz" \
    -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 100 * t / hz / (e - s) }')
  drops=$(reported_drops "$before_lines")
  if [[ $scanner != - ]]; then
    if tail -n +"$((before_lines + 1))" "$work/agent.out" | grep -F 'Behavioral alert [port_scan/' | grep -qF " $scanner -> "; then
      alerted=yes
    else
      alerted=no
    fi
  fi
  if [[ -n $perf_data ]]; then
    perf report -i "$perf_data" --tid "$tid" --percentage relative --no-children --sort sym --percent-limit 0.8 --stdio 2>/dev/null |
      grep -v '^#' | grep -v '^$' >"${perf_data%.data}.txt" || true
  fi
  local pct
  pct=$(awk -v a="$analysed" -v c="${captured:-0}" 'BEGIN { if (c > 0) printf "%.3f", 100 * a / c; else print "-" }')
  read -r lost kernel agent_lost <<<"$drops"
  printf '%-10s %-8s %9s %10s %10s %10s %8s %9s %9s %9s %5s %7s %6s %7s   (thread %s, load %s)\n' "$kind" "$rate" \
    "$achieved" "$sent" "${captured:-?}" "$analysed" "$pct" "$lost" "$kernel" "$agent_lost" "$alerted" "$cpu_s" \
    "$cpu_pct" "$cpu_w" "$tid" "$(load_avg)"
}

for kind in $kinds; do
  for rate in $rates; do
    one_run "$kind" "$rate"
  done
done
echo "agent RSS at the end: $(( $(rss_kb) / 1024 )) MB"
