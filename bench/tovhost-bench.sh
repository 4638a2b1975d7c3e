#!/usr/bin/env bash
# Quarn as it runs: data and logs on the disk (never a memory file system),
# every log line written through. Prints requests/s, p99 and errors for 1, 16
# and 256 connections to /version, with wrk's 3 header lines and with a
# browser's header set (14 lines, the Origin of a registered channel page);
# the same for the bench server without logging, and the ratios at 16
# connections; resident, proportional and private dirty memory idle, 2 s
# after the 256-connection burst and after more load; /version beside 70
# clients that send their bodies a byte every 5 s; memory at and after 32
# concurrent 1 MiB POSTs; the stop with 30 half-sent requests pending.
# Goals: 16 connections >= 3,000 requests/s, p99 < 20 ms, ratio >= 0.5, with
# either header set; 256 connections without errors, p99 < 200 ms;
# 1 connection p99 < 5 ms; idle PSS < 8 MB, private dirty < 4 MB idle and
# <= 6 MB 2 s after the burst, no growth after 10,000 requests; /version
# answered within 1 s beside slow clients; POSTs: < 100 MB, back within 16 MB
# of idle; the stop with 30 half-sent requests under 1 s. The goals of the
# browser set, the burst and the stop are checked at the end (exit 1 when missed).
#   bench/tovhost-bench.sh [BUILD_DIR]     (DURATION=5s; BENCH_TMP=folder for the data root;
#   BENCH_SMOKE=1: fewer growth requests and the goals printed, not enforced)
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

# "name: requests/s R, p99 P, errors E" for one wrk run; more arguments go to wrk (headers).
load() {
  local name=$1 url=$2 conns=$3 threads=$(( $3 < 4 ? $3 : 4 ))
  shift 3
  wrk -t$threads -c$conns -d"$duration" --timeout 5s -H 'Connection: close' "$@" --latency "$url" | awk -v n="$name" '
    /Requests\/sec/ {r=$2} /^ +99%/ {p=$2}
    /Socket errors/ {e=$0; sub(/.*Socket errors: /, "", e)}
    /Non-2xx/ {x=$NF}
    END {printf "%s: requests/s %s, p99 %s, socket errors: %s, non-2xx: %s\n", n, r, p, (e==""?"none":e), (x==""?0:x)}'
}

url="http://127.0.0.1:$port/version"
plainurl="http://127.0.0.1:$plainport/"
# What a channel page's fetch() sends, from a channel registered first.
origin="https://bench.kelo.example"
curl -s -H "Origin: $origin" --data '{"channelCode":"bench","allowedSourceDomains":["bench.kelo.example"]}' \
  "http://127.0.0.1:$port/initialise" | grep -q success || { echo "the bench channel was not registered" >&2; exit 1; }
browser=(-H "Origin: $origin" -H "Referer: $origin/games/" -H "Accept: */*"
  -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
  -H "Accept-Language: en-GB,en;q=0.9" -H "Accept-Encoding: gzip, deflate, br, zstd"
  -H 'sec-ch-ua: "Chromium";v="120", "Not_A Brand";v="24"' -H "sec-ch-ua-mobile: ?0" -H 'sec-ch-ua-platform: "Linux"'
  -H "Sec-Fetch-Site: cross-site" -H "Sec-Fetch-Mode: cors" -H "Sec-Fetch-Dest: empty")
curl -s "$url" >/dev/null
sleep 2
figures idle
idle_rss=$(rss)
for c in 1 16 256; do load "Quarn, $c connection(s)" "$url" $c | tee -a "$root/figures"; done
for c in 1 16 256; do load "Quarn, browser headers, $c connection(s)" "$url" $c "${browser[@]}" | tee -a "$root/figures"; done
sleep 2
figures "2 s after the 256-connection burst" | tee -a "$root/figures"
for c in 1 16 256; do load "bench server without logging, $c connection(s)" "$plainurl" $c | tee -a "$root/figures"; done
for c in 1 16 256; do
  load "bench server without logging, browser headers, $c connection(s)" "$plainurl" $c "${browser[@]}" | tee -a "$root/figures"
done
awk '/connection\(s\)/ && / 16 / {split($0,a,"requests/s "); split(a[2],b,","); k=($0 ~ /browser/) ? "browser" : "wrk";
       if ($0 ~ /^Quarn/) q[k]=b[1]; else p[k]=b[1]}
     END {for (k in q) if (p[k] > 0) printf "ratio at 16 connections, %s headers (Quarn / without logging): %.2f\n", k, q[k] / p[k]}' \
  "$root/figures"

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
python3 - "$port" "$origin" <<'PY' &
import socket, sys, threading
port = int(sys.argv[1])
# From the registered channel's page: a body the service reads (a refused one is never read).
head = b"POST /initialise HTTP/1.0\r\nOrigin: %s\r\nContent-Length: %d\r\n\r\n"
body = b'{"x":"' + b"a" * (1024 * 1024 - 8) + b'"}'
def post():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head % (sys.argv[2].encode(), len(body)) + body)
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

# The stop with 30 requests half sent: from SIGTERM to the listener refusing
# and to the process's end.
python3 - "$port" "$pid" <<'PY' | tee -a "$root/figures"
import os, signal, socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
half = []
for _ in range(30):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /version HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Half: ")
    half.append(s)
time.sleep(0.5)
def gone():
    try:
        with open("/proc/%d/stat" % pid) as f: return f.read().split(") ")[1][0] in "ZX"
    except OSError: return True
def refused():
    try: socket.create_connection(("127.0.0.1", port), timeout=1).close(); return False
    except OSError: return True
start = time.time()
os.kill(pid, signal.SIGTERM)
listener = ended = None
while time.time() - start < 60 and (listener is None or ended is None):
    now = time.time() - start
    if listener is None and refused(): listener = now
    if ended is None and gone(): ended = now
    time.sleep(0.005)
fmt = lambda t: "%.0f ms" % (t * 1000) if t is not None else "not within 60 s"
print("stop with 30 half-sent requests: listener refusing after %s, process ended after %s" % (fmt(listener), fmt(ended)))
for s in half: s.close()
PY
wait $pid || true
pid=

# The goals this script checks.
python3 - "$root/figures" "${BENCH_SMOKE:-0}" <<'PY'
import re, sys
smoke = sys.argv[2] == "1"
text = open(sys.argv[1]).read()
def run(name):
    m = re.search(r"^" + re.escape(name) + r": requests/s ([0-9.]+), p99 ([0-9.]+)(us|ms|s)", text, re.M)
    if not m: return None, None
    return float(m.group(1)), float(m.group(2)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(3)]
missed = []
r16, p16 = run("Quarn, browser headers, 16 connection(s)")
r1, p1 = run("Quarn, browser headers, 1 connection(s)")
if r16 is None or r16 < 3000 or p16 >= 20: missed.append("browser headers, 16 connections: >= 3000 requests/s, p99 < 20 ms")
if p1 is None or p1 >= 5: missed.append("browser headers, 1 connection: p99 < 5 ms")
m = re.search(r"^2 s after the 256-connection burst: .*private_dirty_kb=(\d+)", text, re.M)
if not m or int(m.group(1)) > 6 * 1024: missed.append("private dirty 2 s after the burst <= 6 MB")
m = re.search(r"process ended after (\d+) ms", text)
if not m or int(m.group(1)) >= 1000: missed.append("stop with 30 half-sent requests under 1 s")
for goal in missed: print("MISSED:", goal)
print("goals checked: %d missed" % len(missed))
# A smoke run shows the script works; its figures on a busy machine decide nothing.
sys.exit(1 if missed and not smoke else 0)
PY
