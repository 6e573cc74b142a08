# Shared by the live benchmarks (sourced, not run): two network namespaces joined by a veth pair, the
# real agent watching one end, replays sent from the other, and readings of the agent from outside.
#
# Agent side: namespace $ns_agent, interface $if_agent, 198.18.0.1, 02:00:00:00:00:02.
# Sender side: namespace $ns_send, interface $if_send, 198.18.0.2, 02:00:00:00:00:01.
# A listener owns 198.18.0.1:$owned_port in the agent's namespace. Nothing of the host's own network is
# touched; everything is removed on exit.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/release}
# The agent starts in a directory of its own: a relative tree would not be found from there.
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
agent_bin=$build/corvantide-agent
gen_bin=$build/bench/make_live_pcap
sender_bin=$build/bench/frame_sender
owned_port=8443
closed_port=9999

[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces, capture)" >&2; exit 1; }
for tool in ip tcpreplay tcpdump curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
[[ -x $agent_bin && -x $gen_bin && -x $sender_bin ]] || {
  echo "build the Release tree first: scripts/build.sh Release -DCORVANTIDE_BENCH=ON (missing $agent_bin, $gen_bin or $sender_bin)" >&2
  exit 1
}

tag=$$
ns_agent=cvbA$tag
ns_send=cvbB$tag
if_agent=cvbA$tag
if_send=cvbB$tag
work=$(mktemp -d "${TMPDIR:-/tmp}/corvantide-live.XXXXXX")
agent_pid=
listener_pid=
declare -a extra_pids=()

cleanup() {
  local p
  for p in "${extra_pids[@]}" $agent_pid $listener_pid; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${extra_pids[@]}" $agent_pid $listener_pid; do
    wait "$p" 2>/dev/null || true
  done
  # Whatever still runs inside the benchmark's own namespaces (ip may fork rather than exec) goes too.
  for p in $(ip netns pids "$ns_agent" 2>/dev/null) $(ip netns pids "$ns_send" 2>/dev/null); do
    kill "$p" 2>/dev/null || true
  done
  ip netns del "$ns_agent" 2>/dev/null || true
  ip netns del "$ns_send" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_agent() { ip netns exec "$ns_agent" "$@"; }
in_send() { ip netns exec "$ns_send" "$@"; }

make_network() {
  ip netns add "$ns_agent"
  ip netns add "$ns_send"
  ip link add "$if_agent" netns "$ns_agent" type veth peer name "$if_send" netns "$ns_send"
  # No IPv6 on the pair: its neighbour discovery would add frames the replays do not hold.
  in_agent sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  in_send sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  in_agent ip link set "$if_agent" address 02:00:00:00:00:02
  in_send ip link set "$if_send" address 02:00:00:00:00:01
  in_agent ip addr add 198.18.0.1/24 dev "$if_agent"
  in_send ip addr add 198.18.0.2/24 dev "$if_send"
  in_agent ip link set lo up
  in_send ip link set lo up
  in_agent ip link set "$if_agent" up
  in_send ip link set "$if_send" up
}

start_listener() {
  ip netns exec "$ns_agent" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.1", int(sys.argv[1])))
s.listen(128)
while True:
    time.sleep(3600)
' "$owned_port" &
  listener_pid=$!
}

# Waits (up to $2 s) until file $1 holds text $3.
wait_for_text() {
  local file=$1 limit=$2 text=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_agent() {
  mkdir -p "$work/agent"
  local settings=()
  [[ -n ${WORKERS:-} ]] && settings+=("CORVANTIDE_CAPTURE_WORKERS=$WORKERS")
  (cd "$work/agent" && exec ip netns exec "$ns_agent" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/agent" \
      XDG_CONFIG_HOME="$work/agent/.config" NO_COLOR=1 ${CORVANTIDE_EBPF:+CORVANTIDE_EBPF=$CORVANTIDE_EBPF} \
      "${settings[@]}" ${AGENT_CPUS:+taskset -c "$AGENT_CPUS"} "$agent_bin" >"$work/agent.out" 2>"$work/agent.err") &
  agent_pid=$!
  if ! wait_for_text "$work/agent.out" 90 "✅ Capture prête sur interface"; then
    echo "the agent did not start capture:" >&2
    tail -n 20 "$work/agent.out" "$work/agent.err" >&2
    exit 1
  fi
  # The API answers once start-up is over.
  local i
  for ((i = 0; i < 300; i++)); do
    api_get /api/health >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the agent's API does not answer" >&2
  exit 1
}

api_get() { in_agent curl -sS --max-time 5 -H 'Host: 127.0.0.1:7878' "http://127.0.0.1:7878$1"; }

# The agent's count of analysed packets, as its metrics give it (refreshed every 5 s).
packets_total() { api_get /api/metrics | sed -n 's/.*"packets_total":\([0-9]*\).*/\1/p'; }

# Waits until the agent's analysed count stops growing (two unchanged 5-s readings), then prints it.
settled_packets() {
  local last now same=0 i
  last=$(packets_total)
  for ((i = 0; i < 120; i++)); do
    sleep 1
    now=$(packets_total)
    if [[ $now == "$last" ]]; then
      same=$((same + 1))
      ((same >= 11)) && break
    else
      same=0
      last=$now
    fi
  done
  echo "$last"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status"; }

# "tid ticks" for every thread of the agent.
thread_ticks() {
  local t
  for t in /proc/"$agent_pid"/task/*; do
    # Fields after the command name's closing parenthesis: utime and stime are the 12th and 13th.
    # A thread that ended since the listing is skipped (awk fails on its file; set -e must not end the run).
    awk '{ sub(/^.*\) /, ""); print FILENAME, $12 + $13 }' "$t/stat" 2>/dev/null | sed 's#/proc/[0-9]*/task/\([0-9]*\)/stat#\1#' || true
  done
}

# The busiest thread between two thread_ticks readings: "tid ticks".
busiest_thread() {
  awk 'NR == FNR { before[$1] = $2; next } { d = $2 - before[$1]; if (d > best) { best = d; tid = $1 } }
       END { print tid, best + 0 }' "$1" "$2"
}

# The ticks of the $1 busiest threads between two thread_ticks readings ($2, $3), summed.
busiest_threads_ticks() {
  awk 'NR == FNR { before[$1] = $2; next } { print $2 - before[$1] }' "$2" "$3" | sort -rn | head -n "$1" |
    awk '{ t += $1 } END { print t + 0 }'
}

# The loss the agent reported in its 5-s lines after line $1 of its output: "total kernel agent".
reported_drops() {
  tail -n +"$(($1 + 1))" "$work/agent.out" | { grep -F '📉 Capture:' || true; } |
    sed -n 's/.*📉 Capture: \([0-9]*\) trames perdues en 5 s (noyau: \([0-9]*\), agent: \([0-9]*\)).*/\1 \2 \3/p' |
    awk '{ t += $1; k += $2; a += $3 } END { print t + 0, k + 0, a + 0 }'
}

out_lines() { wc -l <"$work/agent.out"; }

load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
