#!/usr/bin/env bash
# Load figures of a running agent's HTTP server: wrk with keep-alive against the dashboard page and one
# JSON route, then a run with 1000 open connections, then a check that the server still answers while
# 1000 connections sit idle.
#
# Usage: bench/api_wrk.sh [base-url] (default http://127.0.0.1:7878)
#   DURATION=10s THREADS=4 CONNECTIONS=64  wrk settings
#   RUNS=3                                 runs per case; the best and the median run are reported
#   SERVER_PID=<pid>                       also report the server's CPU time per request (user+system),
#                                          a figure that other load on the machine disturbs far less than
#                                          requests/s; found from the listening socket when not given
#
# Targets on the 8-core development machine: 50,000 requests/s or more, p99 under 5 ms. Other builds
# often load that machine; note `uptime` with every figure (the script prints it).
set -euo pipefail
base=${1:-http://127.0.0.1:7878}
duration=${DURATION:-10s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
runs=${RUNS:-3}

command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
if ! curl -sS -o /dev/null --max-time 2 -H "Host: 127.0.0.1:7878" "$base/"; then
  echo "no agent answers at $base" >&2
  exit 1
fi

port=${base##*:}
port=${port%%/*}
pid=${SERVER_PID:-}
if [[ -z $pid ]] && command -v ss >/dev/null; then
  pid=$(ss -Hltnp "sport = :$port" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1 || true)
fi

cpu_ticks() { [[ -n $pid && -r /proc/$pid/stat ]] && awk '{print $14 + $15}' "/proc/$pid/stat" || echo 0; }

# One wrk run; prints "requests/s p99-in-ms cpu-us-per-request" on one line.
one_run() {
  local url=$1 conns=$2 before after out
  before=$(cpu_ticks)
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -H 'Host: 127.0.0.1:7878' "$url")
  after=$(cpu_ticks)
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /requests in/ { total = $1 }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { non2xx = $NF }
    /Socket errors/ { errors = $0 }
    END {
      cpu = (ticks > 0 && total > 0) ? sprintf("%.1f", ticks * 1e6 / hz / total) : "-"
      printf "%s %s %s %s|%s\n", rps, p99, cpu, (non2xx == "" ? 0 : non2xx), errors
    }'
}

run() {
  local label=$1 url=$2 conns=$3 i results
  echo "== $label: $url ($threads threads, $conns connections, $duration, $runs runs)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  results=()
  for ((i = 1; i <= runs; i++)); do
    local line
    line=$(one_run "$url" "$conns")
    read -r rps p99 cpu non2xx <<<"${line%%|*}"
    printf '  run %d: requests/s %-10s p99 %-8s ms  server cpu/request %s us  non-2xx %s %s\n' \
      "$i" "$rps" "$p99" "$cpu" "$non2xx" "${line#*|}"
    results+=("$rps $p99")
  done
  printf '%s\n' "${results[@]}" | sort -n -k1,1 | awk '
    { rps[NR] = $1; p99[NR] = $2 }
    END { m = int((NR + 1) / 2); printf "  best: %s requests/s (p99 %s ms)   median: %s requests/s (p99 %s ms)\n", rps[NR], p99[NR], rps[m], p99[m] }'
}

run "dashboard page" "$base/" "$connections"
run "JSON route" "$base/api/health" "$connections"
run "dashboard page, 1000 connections" "$base/" 1000

# 1000 connections opened and left idle (half of them stopped inside a request header), then one
# request on a fresh connection must still be answered.
echo "== 1000 idle connections, then one request"
python3 - "$base" <<'EOF'
import socket, sys, time, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
addr = (u.hostname, u.port or 80)
idle = []
for i in range(1000):
    s = socket.create_connection(addr)
    if i % 2 == 0:
        s.sendall(b"GET / HTTP/1.1\r\nHost: loc")
    idle.append(s)
start = time.monotonic()
c = socket.create_connection(addr, timeout=10)
c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7878\r\nConnection: close\r\n\r\n")
answer = b""
try:
    while chunk := c.recv(65536):
        answer += chunk
except socket.timeout:
    pass
status = answer.split(b"\r\n", 1)[0].decode(errors="replace") or "no answer within 10 s"
print(f"  with {len(idle)} idle connections: {status} in {(time.monotonic() - start) * 1000:.1f} ms")
EOF
