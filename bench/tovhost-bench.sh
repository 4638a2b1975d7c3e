#!/usr/bin/env bash
# Quarn under load: resident memory, threads and descriptors idle and after
# 10,000 requests to /version, and requests per second with 16 connections.
# Goals: idle RSS under 8 MB, no growth after the load, >= 5,000 requests/s.
#   bench/tovhost-bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
exe="$build/bin/Tovhost.exe"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
if ! command -v wrk >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk </dev/null >/dev/null || true
fi
root=$(mktemp -d ${BENCH_TMP:+-p "$BENCH_TMP"})
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$root"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/var/lib/Kelo Tovlink/global/config" "$root/etc"
echo "{\"portslist\":\"$port\"}" >"$root/var/lib/Kelo Tovlink/global/config/global.cfg"
cp /etc/machine-id "$root/etc/" 2>/dev/null || echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
TOV_ROOT=$root "$exe" -service.runasadmin=true >"$root/out" &
pid=$!
for _ in $(seq 1 600); do grep -q listens "$root/out" 2>/dev/null && break; sleep 0.05; done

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
url="http://127.0.0.1:$port/version"
curl -s "$url" >/dev/null
sleep 0.5
figures idle
if command -v wrk >/dev/null; then
  wrk -t1 -c1 -d2s -H 'Connection: close' --latency "$url" | grep -E "Requests/sec|99%" | sed 's/^/1 connection: /'
  wrk -t4 -c16 -d5s -H 'Connection: close' --latency "$url" | grep -E "Requests/sec|99%" | sed 's/^/16 connections: /'
else
  python3 - "$url" <<'PY'
import sys, time, urllib.request
url = sys.argv[1]; n = 10000; t = time.time()
for _ in range(n): urllib.request.urlopen(url).read()
print("requests/s (one connection, python client): %.0f" % (n / (time.time() - t)))
PY
fi
python3 - "$url" <<'PY'
import sys, urllib.request
for _ in range(10000): urllib.request.urlopen(sys.argv[1]).read()
PY
sleep 1
figures "after 10000+ requests"
