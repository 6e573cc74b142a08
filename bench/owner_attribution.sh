#!/usr/bin/env bash
# Owner attribution of short-lived connections, measured on the running agent.
#
# Two network namespaces joined by a veth pair: the agent captures in the first, where one Python
# client makes N short TCP connections (connect, one request, one answer, close) to a listener in
# the second. Once the agent has written the flows to its database, prints how many of the flows to
# or from the listener's port carry the client's process name. Flows idle for 120 s are checked
# every 120 s and written once 3,000 are pending (or after 600 s), so the client then makes 1,000
# more connections to a second port, not counted, to fill the batch; the whole run takes about
# five minutes.
#
# Usage (root): bench/owner_attribution.sh [agent binary]   (default build/release/corvantide-agent)
# Environment: N (connections, 1000), HOLD_MS (how long the client keeps each connection open
# before closing it, 0), WAIT_S (longest wait for the flush, 400).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/release/corvantide-agent}")
n=${N:-1000}
hold_ms=${HOLD_MS:-0}
wait_s=${WAIT_S:-400}
port=9100

[ "$(id -u)" = 0 ] || { echo "owner_attribution: needs root (network namespaces)" >&2; exit 1; }
[ -x "$agent" ] || { echo "owner_attribution: no agent at $agent" >&2; exit 1; }

id=$$
ns_a=cvoa$id
ns_b=cvob$id
if_a=cvoA$id
if_b=cvoB$id
work=$(mktemp -d)
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$if_a" type veth peer name "$if_b"
ip link set "$if_a" netns "$ns_a"
ip link set "$if_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.231.0.1/24 dev "$if_a"
ip -n "$ns_b" addr add 10.231.0.2/24 dev "$if_b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "$if_a" up
ip -n "$ns_b" link set "$if_b" up

cat > "$work/listener.py" <<'EOF'
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(512)
def serve(c):
    with c:
        if c.recv(64):
            c.sendall(b"ok")
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF

cat > "$work/client.py" <<'EOF'
import socket, sys, time
host, port, n, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1000.0
done = 0
for i in range(n):
    try:
        with socket.create_connection((host, port), timeout=5) as c:
            c.sendall(b"hello")
            c.recv(16)
            if hold:
                time.sleep(hold)
        done += 1
    except OSError:
        pass
print(done)
EOF

cat > "$work/filler.py" <<'EOF'
import socket, sys
for i in range(int(sys.argv[3])):
    try:
        with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5) as c:
            c.sendall(b"x")
            c.recv(16)
    except OSError:
        pass
EOF

ip netns exec "$ns_b" python3 "$work/listener.py" 10.231.0.2 "$port" &
pids+=($!)
ip netns exec "$ns_b" python3 "$work/listener.py" 10.231.0.2 $((port + 1)) &
pids+=($!)
(cd "$work" && exec ip netns exec "$ns_a" env NO_COLOR=1 RUST_LOG=info "$agent" > agent.out 2> agent.err) &
pids+=($!)

deadline=$((SECONDS + 90))
until grep -q "Capture prête" "$work/agent.out" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "owner_attribution: capture did not start" >&2; tail -20 "$work/agent.out" >&2; exit 1; }
    sleep 0.2
done

# The client starts, then lets the process monitor's scan (every second) meet it before its first
# connection, as any process that has been running a little while.
start=$(date +%s)
made=$(ip netns exec "$ns_a" python3 -c "
import runpy, sys, time
time.sleep(2.5)
sys.argv = ['client.py', '10.231.0.2', '$port', '$n', '$hold_ms']
runpy.run_path('$work/client.py', run_name='__main__')
")
took=$(( $(date +%s) - start ))
ip netns exec "$ns_a" python3 "$work/filler.py" 10.231.0.2 $((port + 1)) 1000

db="$work/corvantide.db"
query() { sqlite3 -readonly "$db" "$1" 2>/dev/null || echo 0; }
deadline=$((SECONDS + wait_s))
flows=0
while [ $SECONDS -lt $deadline ]; do
    flows=$(query "SELECT COUNT(*) FROM connections WHERE dst_port = $port OR src_port = $port")
    [ "${flows:-0}" -ge $((made * 2)) ] && break
    sleep 5
done
named=$(query "SELECT COUNT(*) FROM connections WHERE (dst_port = $port OR src_port = $port) AND process_name LIKE 'python3%'")
echo "connections made: $made in ${took}s (hold ${hold_ms} ms)"
echo "flows stored: $flows, named after the client: $named"
query "SELECT process_name, COUNT(*) FROM connections WHERE dst_port = $port OR src_port = $port GROUP BY process_name" | sed 's/^/  /'
if [ "${flows:-0}" -gt 0 ]; then
    awk -v a="$named" -v b="$flows" 'BEGIN { printf "attributed: %.2f %%\n", 100 * a / b }'
fi
echo "load: $(uptime)"
