#!/usr/bin/env bash
# A served user beside another account's flood. Quarn runs as it does (data
# and logs on the disk); the user asks /version over one connection at a time
# (wrk, "Connection: close") first alone, then while FLOODERS processes of an
# account that is not served connect and close, and hold half-sent requests,
# as fast as they can. Prints the user's requests/s and p99 for both runs, the
# refused connections the flood made and the log lines they cost.
# Goal: p99 under 50 ms during the flood, with every user request answered 200.
# Needs root (the flood runs as another account through setpriv); elsewhere it
# says so and exits 0.
#   bench/refusal-flood-bench.sh [BUILD_DIR]   (DURATION=10s, FLOODERS=2;
#   BENCH_SMOKE=1: the goal printed, not enforced; BENCH_TMPFS=1: the data and
#   logs on a tmpfs (BENCH_TMP), so that the log's flush to a shared disk, which
#   every served request waits for, is not part of the figure)
set -euo pipefail
build=${1:-build}
duration=${DURATION:-10s}
flooders=${FLOODERS:-2}
smoke=${BENCH_SMOKE:-}
exe="$build/bin/Tovhost.exe"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "refusal-flood-bench: skipped, needs root to run the flood as another account"
  exit 0
fi
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }

tmp=${BENCH_TMP:-${TMPDIR:-/tmp}}
if [ -z "${BENCH_TMPFS:-}" ] && [ "$(stat -f -c %T "$tmp")" = tmpfs ]; then tmp=/var/tmp; fi
if [ -n "${BENCH_TMPFS:-}" ] && [ "$(stat -f -c %T "$tmp")" != tmpfs ]; then tmp=/dev/shm; fi
root=$(mktemp -d -p "$tmp")
pid=
floods=()
stop_all() {
  for p in "${floods[@]}" $pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap 'stop_all; rm -rf "$root"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/var/lib/Kelo Tovlink/global/config" "$root/etc" "$root/bin"
echo "{\"portslist\":\"$port\"}" >"$root/var/lib/Kelo Tovlink/global/config/global.cfg"
cp /etc/machine-id "$root/etc/" 2>/dev/null || echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
cp "$exe" "$root/bin/Tovhost.exe"
: >"$root/bin/TovLauncher.exe"
TOV_ROOT=$root "$root/bin/Tovhost.exe" -service.runasadmin=true >"$root/out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do grep -q listens "$root/out" 2>/dev/null && break; sleep 0.05; done
grep -q listens "$root/out" || { echo "Quarn did not start: $(cat "$root/out")" >&2; exit 1; }

# An account nobody has.
uid=54321
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done

url="http://127.0.0.1:$port/version"
user() {
  wrk -t1 -c1 -d"$duration" --timeout 5s -H 'Connection: close' --latency "$url" | awk -v n="$1" '
    /Requests\/sec/ {r=$2} /^ +99%/ {p=$2}
    /Socket errors/ {e=$0; sub(/.*Socket errors: /, "", e)}
    /Non-2xx/ {x=$NF}
    END {printf "%s: requests/s %s, p99 %s, socket errors: %s, non-2xx: %s\n", n, r, p, (e==""?"none":e), (x==""?0:x)}'
}
p99_ms() {
  awk '{ for (i = 1; i <= NF; i++) if ($i == "p99") { v = $(i + 1); sub(/,$/, "", v); n = v + 0; u = v;
         sub(/^[0-9.]+/, "", u); if (u == "us") n /= 1000; else if (u == "s") n *= 1000; print n } }'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
alone=$(user "user alone")
echo "$alone"

# The service's processor time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
logs="$root/var/lib/Kelo Tovlink/global/logs"
log_before=$(cat "$logs"/* 2>/dev/null | wc -c)
cpu_before=$(cpu_ticks)
for i in $(seq 1 "$flooders"); do
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- /usr/bin/python3 -c '
import signal, socket, sys
port = int(sys.argv[1]); n = 0; held = []; stop = False
def end(*a):
    global stop; stop = True
signal.signal(signal.SIGTERM, end)
while not stop:
    try: c = socket.create_connection(("127.0.0.1", port))
    except OSError: continue
    n += 1
    if n % 2: c.close(); continue
    try: c.send(b"GET /version HTTP/1.0\r\nHost: 127.0.0.1\r\n")
    except OSError: pass
    held.append(c)
    if len(held) > 250: held.pop(0).close()
print(n, flush=True)
' "$port" >"$root/flood.$i" 2>&1 &
  floods+=($!)
done
sleep 1
# Where a user's connection waits: the listen backlog ahead of it (sampled),
# and the accept loop's time runnable but not running.
loop_task=$(grep -lx OHttpServer /proc/$pid/task/*/comm 2>/dev/null | head -1 | xargs -r dirname || true)
answerer_task=$(grep -lx ORefusals /proc/$pid/task/*/comm 2>/dev/null | head -1 | xargs -r dirname || true)
sched() { [ -n "$1" ] && awk '{print $1, $2}' "$1/schedstat" || echo "0 0"; }
: >"$root/backlog"
if command -v ss >/dev/null; then
  ( while kill -0 "$pid" 2>/dev/null; do
      ss -ltnH "sport = :$port" | awk '{print $2}' >>"$root/backlog"; sleep 0.2
    done ) &
  floods+=($!)
fi
sched_before=$(sched "$loop_task")
answerer_before=$(sched "$answerer_task")
flooded=$(user "user during the flood")
sched_after=$(sched "$loop_task")
answerer_after=$(sched "$answerer_task")
echo "$flooded"
ran() { awk -v b="$2" -v a="$3" -v n="$1" 'BEGIN { split(b, x); split(a, y);
  printf "%s during the flood run: %.2f s running, %.2f s runnable but waiting for a processor\n",
    n, (y[1] - x[1]) / 1e9, (y[2] - x[2]) / 1e9 }'; }
ran "accept loop" "$sched_before" "$sched_after"
ran "refusal answerer" "$answerer_before" "$answerer_after"
sort -n "$root/backlog" | awk '{ v[NR] = $1 } END { if (NR == 0) exit; p = int(NR * 0.9); if (p < 1) p = 1
  printf "listen backlog over %d samples: median %d, p90 %d, largest %d connections\n", NR, v[int((NR + 1) / 2)], v[p], v[NR] }'
cpu_flood=$(( $(cpu_ticks) - cpu_before ))
for p in "${floods[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
floods=()
made=$(cat "$root"/flood.* | awk '{s += $1} END {print s + 0}')
sleep 1.5
log_after=$(cat "$logs"/* 2>/dev/null | wc -c)
lines=$(cat "$logs"/* | grep -c "Refused \[" || true)
counted=$(cat "$logs"/* | sed -n 's/.*Refused \[\([0-9]*\)\].*/\1/p' | awk '{s += $1} END {print s + 0}')
echo "flood: $flooders process(es) made $made connections; the log counted $counted refused in $lines line(s);" \
  "the logs grew by $((log_after - log_before)) bytes (the user's own requests included)"
awk -v t="$cpu_flood" -v hz="$(getconf CLK_TCK)" -v n="$counted" 'BEGIN {
  printf "the service used %.2f s of processor time during the flood run (the user'"'"'s requests included), %.1f us a refused connection at most\n",
    t / hz, (n > 0 ? t / hz / n * 1e6 : 0) }'
echo "load average afterwards: $(cut -d' ' -f1-3 /proc/loadavg)"

p99=$(p99_ms <<<"$flooded")
status=0
if ! awk -v p="$p99" 'BEGIN { exit !(p < 50) }'; then
  echo "goal missed: p99 during the flood ${p99} ms (goal < 50 ms)"
  status=1
fi
if ! grep -q 'socket errors: none, non-2xx: 0' <<<"$flooded"; then
  echo "goal missed: not every user request was answered 200"
  status=1
fi
[ -n "$smoke" ] && status=0
exit $status
