#!/usr/bin/env bash
# What the running agent costs on an ordinary machine: idle, then under everyday traffic.
#
# Two network namespaces joined by a veth pair; the agent captures in the first, where the clients
# run; their peers listen in the second. The agent is started, left idle for IDLE_S seconds, then
# one python3 client opens RATE new short HTTP connections a second and curl downloads at
# DOWNLOAD_MB MB/s beside it, for LOAD_S seconds. With CLIENT=native the connections come from
# PROCESSES processes of bench/connect_clients (built with -DCORVANTIDE_BENCH=ON) against its own
# peer, for rates one python3 process cannot reach. For each phase it prints:
#   - CPU per thread, as % of one core, from utime + stime of /proc/PID/task/*/stat (threads of one
#     name summed, their number in brackets), and the agent's total;
#   - RSS at the phase's end, split from /proc/PID/smaps: packet rings (mappings of the capture
#     sockets), heap (anonymous memory), files (mapped files) and the rest (BPF maps, stacks, vdso);
#   - open descriptors at the phase's end;
#   - growth of the database (with its -wal and -shm) and of the agent's log, per hour.
# CPU time per thread is what counts on a machine others use too; the load average is printed
# beside it.
#
# Usage (root): bench/footprint.sh [agent binary]   (default build/release/corvantide-agent)
# Environment: EBPF (on|off; off passes CORVANTIDE_EBPF=off), WORKERS (1|4, passed as
# CORVANTIDE_CAPTURE_WORKERS), RATE (200), DOWNLOAD_MB (10), IDLE_S (60), LOAD_S (60),
# CLIENT (python|native), PROCESSES (4, native clients only).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/release/corvantide-agent}")
ebpf=${EBPF:-on}
workers=${WORKERS:-1}
rate=${RATE:-200}
download_mb=${DOWNLOAD_MB:-10}
idle_s=${IDLE_S:-60}
load_s=${LOAD_S:-60}
client_kind=${CLIENT:-python}
processes=${PROCESSES:-4}
python=$(realpath /usr/bin/python3)
native=$(dirname "$agent")/bench/connect_clients

[ "$(id -u)" = 0 ] || { echo "footprint: needs root (network namespaces)" >&2; exit 1; }
[ -x "$agent" ] || { echo "footprint: no agent at $agent" >&2; exit 1; }
case $ebpf in on | off) ;; *) echo "footprint: EBPF is on or off" >&2; exit 1 ;; esac
case $client_kind in
    python) ;;
    native) [ -x "$native" ] || { echo "footprint: no client at $native (build with -DCORVANTIDE_BENCH=ON)" >&2; exit 1; } ;;
    *) echo "footprint: CLIENT is python or native" >&2; exit 1 ;;
esac
for tool in ip curl "$python"; do
    command -v "$tool" >/dev/null || { echo "footprint: $tool is missing" >&2; exit 1; }
done

tag=$$
ns_a=cvfa$tag
ns_b=cvfb$tag
work=$(mktemp -d "${TMPDIR:-/tmp}/corvantide-footprint.XXXXXX")
agent_pid=
load_pids=()

cleanup() {
    local p
    for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "$agent_pid" ]; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    for p in $(ip netns pids "$ns_a" 2>/dev/null) $(ip netns pids "$ns_b" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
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

cat > "$work/peer.py" <<'EOF'
# Port 9100: each connection is read once, answered and closed. Port 9300: an endless body, which
# the client's own rate limit paces.
import socket, sys, threading
def short(c):
    with c:
        try:
            if c.recv(4096):
                c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
def endless(c):
    chunk = b"\0" * 65536
    with c:
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            while True:
                c.sendall(chunk)
        except OSError:
            pass
def serve(port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("198.18.0.2", port))
    s.listen(4096)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()
threading.Thread(target=serve, args=(9300, endless), daemon=True).start()
serve(9100, short)
EOF

cat > "$work/client.py" <<'EOF'
# RATE new connections a second for SECONDS, paced against the clock so a late one is caught up.
import socket, sys, time
rate, seconds = float(sys.argv[1]), float(sys.argv[2])
start = time.monotonic()
done = failed = 0
i = 0
while True:
    due = start + i / rate
    # A client slower than the rate stops at the end of the time too, and says what it reached.
    if due - start >= seconds or time.monotonic() - start >= seconds:
        break
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    i += 1
    try:
        with socket.create_connection(("198.18.0.2", 9100), timeout=5) as c:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            while c.recv(4096):
                pass
        done += 1
    except OSError:
        failed += 1
took = time.monotonic() - start
print(f"{done} connections in {took:.1f} s ({done / took:.0f}/s), {failed} failed")
EOF

ip netns exec "$ns_b" "$python" "$work/peer.py" &
load_pids+=($!)
if [ "$client_kind" = native ]; then
    ip netns exec "$ns_b" "$native" --serve 198.18.0.2 9101 &
    load_pids+=($!)
fi

dir=$work/agent
mkdir -p "$dir"
env_args=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" XDG_CONFIG_HOME="$dir/.config" NO_COLOR=1
    CORVANTIDE_CAPTURE_WORKERS="$workers")
[ "$ebpf" = off ] && env_args+=(CORVANTIDE_EBPF=off)
(cd "$dir" && exec ip netns exec "$ns_a" env -i "${env_args[@]}" "$agent" > "$dir/agent.out" 2> "$dir/agent.err") &
agent_pid=$!
for ((i = 0; i < 900; i++)); do
    grep -qF "✅ Capture prête" "$dir/agent.out" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
done
grep -qF "✅ Capture prête" "$dir/agent.out" || { echo "capture did not start" >&2; tail -20 "$dir/agent.out" >&2; exit 1; }
# `ip netns exec` forks the agent: the process that captures is its child or itself.
pid=$agent_pid
child=$(pgrep -P "$agent_pid" -x corvantide-agen || true)
[ -n "$child" ] && pid=$child
path_line=$(grep -F "🔎 Propriétaires des connexions" "$dir/agent.out" | head -1 | sed 's/.*🔎/🔎/')

hz=$(getconf CLK_TCK)

# "tid comm ticks" for every thread of the agent, read in one pass so that every thread is read at
# nearly the same moment.
threads() {
    "$python" - "$pid" <<'PY'
import os, sys
base = f"/proc/{sys.argv[1]}/task"
for tid in os.listdir(base):
    try:
        with open(f"{base}/{tid}/comm") as f:
            comm = f.read().strip().replace(" ", "_")
        with open(f"{base}/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        print(tid, comm, int(fields[11]) + int(fields[12]))
    except OSError:
        pass
PY
}

# Bytes of the database files and of the log.
db_bytes() { cat "$dir"/corvantide.db* 2>/dev/null | wc -c; }
log_bytes() { cat "$dir/agent.out" "$dir/agent.err" 2>/dev/null | wc -c; }

# RSS in kB by kind, from smaps.
rss_split() {
    awk '
        /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : ""; next }
        /^Rss:/ {
            kind = "other"
            if (name ~ /socket|packet/) kind = "rings"
            else if (name == "" || name == "[heap]") kind = "heap"
            else if (name ~ /^\//) kind = "files"
            kb[kind] += $2; total += $2
        }
        END { printf "RSS %d MB: packet rings %d MB, heap %d MB, files %d MB, other %d MB\n",
              total / 1024, kb["rings"] / 1024, kb["heap"] / 1024, kb["files"] / 1024, kb["other"] / 1024 }
    ' /proc/"$pid"/smaps
}

# Prints the phase's table from two thread readings over `secs` seconds.
report() {
    local phase=$1 before=$2 after=$3 secs=$4 db0=$5 db1=$6 log0=$7 log1=$8
    echo "== $phase (${secs} s; load $(cut -d' ' -f1-3 /proc/loadavg))"
    awk -v hz="$hz" -v s="$secs" '
        FNR == NR { t0[$1] = $3; next }
        {
            d = $3 - (($1 in t0) ? t0[$1] : 0)
            cpu[$2] += d; n[$2]++; total += d
            if (d > 0) { one[$2 "[" $1 "]"] = d }
        }
        END {
            for (c in cpu) printf "  %-24s %7.2f %% of a core  (%d threads)\n", c, 100 * cpu[c] / hz / s, n[c] | "sort -k2 -nr"
            close("sort -k2 -nr")
            # The busiest threads one by one: threads of one name do different work.
            for (t in one) printf "    %-22s %7.2f %%\n", t, 100 * one[t] / hz / s | "sort -k2 -nr | head -6"
            close("sort -k2 -nr | head -6")
            printf "  %-24s %7.2f %% of a core\n", "agent total", 100 * total / hz / s
        }
    ' "$before" "$after"
    echo "  $(rss_split)"
    echo "  descriptors: $(ls /proc/"$pid"/fd | wc -l)"
    awk -v s="$secs" -v d0="$db0" -v d1="$db1" -v l0="$log0" -v l1="$log1" 'BEGIN {
        printf "  database growth %.1f MB/h, log growth %.1f MB/h\n",
            (d1 - d0) * 3600 / s / 1048576, (l1 - l0) * 3600 / s / 1048576 }'
}

echo "agent: $agent"
echo "EBPF=$ebpf WORKERS=$workers RATE=$rate/s DOWNLOAD_MB=$download_mb IDLE_S=$idle_s LOAD_S=$load_s CLIENT=$client_kind"
echo "machine: $(nproc) cores, $(uname -r); $path_line"

# The process monitor's first scans and the first flushes are done before the idle phase begins.
sleep 5
threads > "$work/t0"
db0=$(db_bytes)
log0=$(log_bytes)
start=$(date +%s.%N)
sleep "$idle_s"
threads > "$work/t1"
end=$(date +%s.%N)
report idle "$work/t0" "$work/t1" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" \
    "$db0" "$(db_bytes)" "$log0" "$(log_bytes)"

ip netns exec "$ns_a" curl -s -o /dev/null --limit-rate "${download_mb}M" --max-time "$((load_s + 5))" \
    http://198.18.0.2:9300/ &
load_pids+=($!)
if [ "$client_kind" = native ]; then
    ip netns exec "$ns_a" "$native" "$rate" "$load_s" 198.18.0.2 9101 "$processes" > "$work/client.out" &
else
    ip netns exec "$ns_a" "$python" "$work/client.py" "$rate" "$load_s" > "$work/client.out" &
fi
client=$!
load_pids+=($client)
threads > "$work/t2"
db0=$(db_bytes)
log0=$(log_bytes)
start=$(date +%s.%N)
wait "$client" || true
threads > "$work/t3"
end=$(date +%s.%N)
report "load: $rate new connections/s + ${download_mb} MB/s download" "$work/t2" "$work/t3" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" "$db0" "$(db_bytes)" "$log0" "$(log_bytes)"
echo "  client: $(cat "$work/client.out")"
lost=$(grep -c "trames perdues" "$dir/agent.out" || true)
echo "  frame-loss warnings in the log: $lost"
echo "load: $(uptime)"
