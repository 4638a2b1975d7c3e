#!/usr/bin/env bash
# Quarn as it runs: data and logs on the disk (never a memory file system),
# every log line written through. Prints requests/s, p99 and errors for 1, 16
# and 256 connections to /version; the same for the bench server without
# logging, and the ratio at 16 connections; resident, proportional and
# private dirty memory idle and after the load; /version beside 70 clients
# that send their bodies a byte every 5 s; memory at and after 32 concurrent
# 1 MiB POSTs.
# Goals: 16 connections >= 3,000 requests/s, p99 < 20 ms, ratio >= 0.5;
# 256 connections without errors, p99 < 200 ms; 1 connection p99 < 10 ms;
# idle PSS < 8 MB, private dirty < 4 MB, no growth after 10,000 requests;
# /version answered within 1 s beside slow clients; POSTs: < 100 MB, back
# within 16 MB of idle.
#   bench/tovhost-bench.sh [BUILD_DIR]     (DURATION=5s; BENCH_TMP=folder for the data root)
set -euo pipefail
build=${1:-build}
duration=${DURATION:-5s}
exe="$build/bin/Tovhost.exe"
plain="$build/bin/http-bench-server"
[ -x "$exe" ] && [ -x "$plain" ] || { echo "build $exe and $plain first" >&2; exit 1; }
if ! command -v wrk >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk </dev/null >/dev/null || true
fi
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }

# The data root on the disk: a memory file system would hide the cost of the log.
tmp=${BENCH_TMP:-${TMPDIR:-/tmp}}
if [ "$(stat -f -c %T "$tmp")" = tmpfs ]; then tmp=/var/tmp; fi
root=$(mktemp -d -p "$tmp")
pid= plainpid=
trap 'for p in $pid $plainpid; do kill $p 2>/dev/null || true; wait $p 2>/dev/null || true; done; rm -rf "$root"' EXIT
echo "data root: $root ($(stat -f -c %T "$root"))"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/var/lib/Kelo Tovlink/global/config" "$root/etc"
echo "{\"portslist\":\"$port\"}" >"$root/var/lib/Kelo Tovlink/global/config/global.cfg"
cp /etc/machine-id "$root/etc/" 2>/dev/null || echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
TOV_ROOT=$root "$exe" -service.runasadmin=true >"$root/out" &
pid=$!
for _ in $(seq 1 600); do grep -q listens "$root/out" 2>/dev/null && break; sleep 0.05; done
mkdir -p "$root/plain"
TOV_ROOT="$root/plain" "$plain" >"$root/plain.out" &
plainpid=$!
for _ in $(seq 1 200); do grep -q '^port=' "$root/plain.out" 2>/dev/null && break; sleep 0.05; done
plainport=$(sed -n 's/^port=//p' "$root/plain.out")

figures() {
  local rss pss private threads fds
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  # Most of the resident set is shared libraries; PSS and private dirty pages are the process's own share.
  pss=$(awk '/^Pss:/ {print $2}' /proc/$pid/smaps_rollup)
  private=$(awk '/^Private_Dirty:/ {print $2}' /proc/$pid/smaps_rollup)
  threads=$(awk '/Threads/ {print $2}' /proc/$pid/status)
  fds=$(ls /proc/$pid/fd | wc -l)
  echo "$1: rss_kb=$rss pss_kb=$pss private_dirty_kb=$private threads=$threads fds=$fds"
}
rss() { awk '/VmRSS/ {print $2}' /proc/$pid/status; }

# "name: requests/s R, p99 P, errors E" for one wrk run.
load() {
  local name=$1 url=$2 conns=$3 threads=$(( $3 < 4 ? $3 : 4 ))
  wrk -t$threads -c$conns -d"$duration" --timeout 5s -H 'Connection: close' --latency "$url" | awk -v n="$name" '
    /Requests\/sec/ {r=$2} /^ +99%/ {p=$2}
    /Socket errors/ {e=$0; sub(/.*Socket errors: /, "", e)}
    /Non-2xx/ {x=$NF}
    END {printf "%s: requests/s %s, p99 %s, socket errors: %s, non-2xx: %s\n", n, r, p, (e==""?"none":e), (x==""?0:x)}'
}

url="http://127.0.0.1:$port/version"
plainurl="http://127.0.0.1:$plainport/"
curl -s "$url" >/dev/null
sleep 1
figures idle
idle_rss=$(rss)
for c in 1 16 256; do load "Quarn, $c connection(s)" "$url" $c | tee -a "$root/figures"; done
for c in 1 16 256; do load "bench server without logging, $c connection(s)" "$plainurl" $c | tee -a "$root/figures"; done
awk '/connection\(s\)/ && / 16 / {split($0,a,"requests/s "); split(a[2],b,","); if ($0 ~ /^Quarn/) q=b[1]; else p=b[1]}
     END {if (p > 0) printf "ratio at 16 connections (Quarn / without logging): %.2f\n", q / p}' "$root/figures"

# Growth: the figures after the load above settle, then after 10,000 more requests.
sleep 1
figures "after the load"
before=$(awk '/^Private_Dirty:/ {print $2}' /proc/$pid/smaps_rollup)
python3 - "$url" <<'PY'
import sys, urllib.request
failed = 0
for _ in range(10000):
    try: urllib.request.urlopen(sys.argv[1], timeout=30).read()
    except OSError: failed += 1
print("10,000 more requests, failed: %d" % failed)
PY
sleep 1
figures "after 10,000 more requests"
after=$(awk '/^Private_Dirty:/ {print $2}' /proc/$pid/smaps_rollup)
echo "private dirty growth over 10,000 requests: $((after - before)) kB"

python3 - "$port" <<'PY'
import socket, sys, time, threading
port = int(sys.argv[1])
# 70 clients send a head and then one body byte every 5 s; /version must still be answered.
slow = []
for _ in range(70):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /initialise HTTP/1.0\r\nContent-Length: 100\r\n\r\n{")
    slow.append(s)
stop = threading.Event()
def trickle():
    while not stop.wait(5):
        for s in slow:
            try: s.sendall(b" ")
            except OSError: pass
threading.Thread(target=trickle, daemon=True).start()
time.sleep(1)
worst = 0.0
for _ in range(20):
    t = time.time()
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /version HTTP/1.0\r\n\r\n")
    c.settimeout(60)
    reply = b""
    while True:
        d = c.recv(65536)
        if not d: break
        reply += d
    c.close()
    worst = max(worst, time.time() - t)
    if not reply.startswith(b"HTTP/1.0 200"): print("unexpected reply", reply[:40])
    time.sleep(0.1)
print("beside 70 slow-body clients: slowest /version answer %.0f ms" % (worst * 1000))
stop.set()
for s in slow: s.close()
PY

peak=0
python3 - "$port" <<'PY' &
import socket, sys, threading
port = int(sys.argv[1])
body = b'{"x":"' + b"a" * (1024 * 1024 - 8) + b'"}'
def post():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /initialise HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    while s.recv(65536): pass
    s.close()
for _ in range(3):
    ts = [threading.Thread(target=post) for _ in range(32)]
    for t in ts: t.start()
    for t in ts: t.join()
PY
posts=$!
while kill -0 $posts 2>/dev/null; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.02; done
wait $posts || true
sleep 2
echo "32 concurrent 1 MiB POSTs (three rounds): peak rss_kb=$peak, afterwards rss_kb=$(rss) (idle was $idle_rss)"
figures "after the POSTs"
