#!/usr/bin/env bash
# The first scan after a fresh start: is it alerted, and how soon after its last frame?
#
# Each run starts the real agent afresh (new working directory, new database) in a network namespace
# of its own, joined by a veth pair to a second namespace. One second after the agent logs
# "Capture prête", the second namespace sends one SYN to each of 16 closed ports of the agent's
# address, and the run waits (up to 10 s) for the agent's port-scan alert line; the delay is the
# line's own time stamp minus the time the last SYN was answered.
#
# ROUTE=offline (default): the agent's namespace has a default route through the peer, which drops
# what it is sent, and a resolver address that never answers, so start-up's downloads are still
# waiting out their time-outs when the scan comes, as on a laptop on a dead network.
# ROUTE=none: no default route; every download fails at once.
#
# Usage (root): bench/first_scan.sh [agent binary]   (default build/release/corvantide-agent)
# Environment: RUNS (20), ROUTE (offline|none), CORVANTIDE_EBPF and CORVANTIDE_CAPTURE_WORKERS (passed on
# to the agent).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/release/corvantide-agent}")
runs=${RUNS:-20}
route=${ROUTE:-offline}

[ "$(id -u)" = 0 ] || { echo "first_scan: needs root (network namespaces)" >&2; exit 1; }
[ -x "$agent" ] || { echo "first_scan: no agent at $agent" >&2; exit 1; }
case $route in offline | none) ;; *) echo "first_scan: ROUTE is offline or none" >&2; exit 1 ;; esac

tag=$$
ns_a=cvfa$tag
ns_b=cvfb$tag
work=$(mktemp -d "${TMPDIR:-/tmp}/corvantide-first-scan.XXXXXX")
agent_pid=

stop_agent() {
    [ -n "$agent_pid" ] || return 0
    # Nothing of the run is read from its database: no clean stop needed.
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
    # Whatever still runs in the agent's namespace (ip and unshare may fork rather than exec).
    local p
    for p in $(ip netns pids "$ns_a" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
}
cleanup() {
    stop_agent
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add cvfA$tag netns "$ns_a" type veth peer name cvfB$tag netns "$ns_b"
for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
done
ip -n "$ns_a" addr add 198.18.0.1/24 dev cvfA$tag
ip -n "$ns_b" addr add 198.18.0.2/24 dev cvfB$tag
ip -n "$ns_a" link set cvfA$tag up
ip -n "$ns_b" link set cvfB$tag up
# The peer forwards nothing (a new namespace's default), so what the agent sends to the world is
# silently dropped there: connections and resolver queries wait out their time-outs.
if [ "$route" = offline ]; then ip -n "$ns_a" route add default via 198.18.0.2; fi
echo "nameserver 192.0.2.53" > "$work/resolv.conf"

cat > "$work/scan.py" <<'EOF'
import socket, sys, time
host, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for port in range(first, first + count):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((host, port))
    except OSError:
        pass
    s.close()
print(f"{time.time():.6f}")
EOF

# The time stamp of the first port-scan alert line in the file, as seconds since the epoch.
cat > "$work/alert_time.py" <<'EOF'
import datetime, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if "Behavioral alert [port_scan" in line:
        stamp = line.split(" ", 1)[0].rstrip("Z")
        whole, _, frac = stamp.partition(".")
        t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
        print(f"{t.timestamp() + float('0.' + (frac or '0')):.6f}")
        break
EOF

alerted=0
within=0
delays=()
for ((run = 1; run <= runs; run++)); do
    dir=$work/run$run
    mkdir -p "$dir"
    (cd "$dir" && exec ip netns exec "$ns_a" unshare -m sh -c \
        'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$work/resolv.conf" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" XDG_CONFIG_HOME="$dir/.config" NO_COLOR=1 \
        ${CORVANTIDE_EBPF:+CORVANTIDE_EBPF=$CORVANTIDE_EBPF} \
        ${CORVANTIDE_CAPTURE_WORKERS:+CORVANTIDE_CAPTURE_WORKERS=$CORVANTIDE_CAPTURE_WORKERS} "$agent" > "$dir/agent.out" 2> "$dir/agent.err") &
    agent_pid=$!
    ready=0
    for ((i = 0; i < 1200; i++)); do
        if grep -qF "✅ Capture prête" "$dir/agent.out" 2>/dev/null; then ready=1; break; fi
        sleep 0.1
    done
    if [ $ready = 0 ]; then
        echo "run $run: capture did not start" >&2
        tail -5 "$dir/agent.out" "$dir/agent.err" >&2
        stop_agent
        continue
    fi
    sleep 1
    last=$(ip netns exec "$ns_b" python3 "$work/scan.py" 198.18.0.1 3000 16)
    at=
    for ((i = 0; i < 100; i++)); do
        at=$(python3 "$work/alert_time.py" "$dir/agent.out")
        [ -n "$at" ] && break
        sleep 0.1
    done
    if [ -n "$at" ]; then
        alerted=$((alerted + 1))
        delay=$(awk -v a="$at" -v b="$last" 'BEGIN { printf "%.3f", a - b }')
        delays+=("$delay")
        awk -v d="$delay" 'BEGIN { exit !(d <= 1.0) }' && within=$((within + 1))
        echo "run $run: alerted, ${delay} s after the last frame"
    else
        echo "run $run: no alert within 10 s"
    fi
    stop_agent
done

echo "route: $route; first scans alerted: $alerted of $runs; within 1 s of the last frame: $within of $runs"
[ ${#delays[@]} -gt 0 ] && printf '%s\n' "${delays[@]}" | sort -n | awk '{ d[NR] = $1 } END { printf "delay: min %.3f s, median %.3f s, max %.3f s\n", d[1], d[int((NR + 1) / 2)], d[NR] }'
echo "load: $(uptime)"
