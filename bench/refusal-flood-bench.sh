#!/usr/bin/env bash
# A served user beside another account's flood. Quarn runs as it does (data
# and logs on the disk); the user asks /version over one connection at a time
# (wrk, "Connection: close") first alone, then while FLOODERS processes of an
# account that is not served connect and close, and hold half-sent requests,
# as fast as they can. Prints the user's requests/s and p99 for both runs, the
# refused connections the flood made and the log lines they cost.
# Goal: p99 under 100 ms during the flood, with every user request answered 200.
# Then the share: the service is pinned with a busy program of normal priority
# to one processor (BENCH_CPU, the last by default); the busy program's speed
# while the flood lasts is printed against its speed alone there (goal: at
# least 70 %), beside the p99 of a user who asks /version every 20 ms meanwhile
# (goal: under 100 ms), and the processor time of the service's real-time
# threads (the accept loop and the refusal answerer: a quarter of one at most).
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

# FLOODERS processes of that account connect and close, and hold half-sent
# requests, as fast as they can; each prints its count to $root/flood.N.
flood_start() {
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
}
flood_stop() {
  for p in "${floods[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  floods=()
}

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
flood_start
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
flood_stop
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

# The share. The service is pinned with a busy program to one processor; the
# flood and the user run elsewhere. The busy program's speed: rounds of a
# fixed loop a second, over the run.
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
seconds=${duration%s}
taskset -a -p -c "$cpu" "$pid" >/dev/null
busy() {
  taskset -c "$cpu" python3 -c '
import sys, time
seconds = float(sys.argv[1]); rounds = 0
begin = time.monotonic(); end = begin + seconds
while time.monotonic() < end:
    for _ in range(2000): pass
    rounds += 1
print("%.0f" % (rounds / (time.monotonic() - begin)))
' "$seconds"
}
# A user who asks /version every 20 ms, each on a new connection: the p99 of
# its replies' times (connection included) and the count of those not 200.
paced_user() {
  python3 -c '
import socket, sys, time
port = int(sys.argv[1]); seconds = float(sys.argv[2])
times = []; failed = 0; end = time.monotonic() + seconds
while time.monotonic() < end:
    began = time.monotonic()
    reply = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"GET /version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            while True:
                chunk = c.recv(65536)
                if not chunk: break
                reply += chunk
    except OSError:
        pass
    took = time.monotonic() - began
    times.append(took)
    if not reply.startswith(b"HTTP/1.0 200 "): failed += 1
    time.sleep(max(0.0, 0.02 - took))
times.sort()
p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000
print("p99 %.1fms, requests %d, not 200: %d" % (p99, len(times), failed))
' "$port" "$seconds"
}
# The processor time of the real-time threads so far, in ns.
rt_ns() { cat "$loop_task/schedstat" "$answerer_task/schedstat" 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
speed_alone=$(busy)
flood_start
sleep 1
rt_before=$(rt_ns)
rt_began=$(date +%s%N)
busy >"$root/busy" &
busy_pid=$!
shared_user=$(paced_user)
wait "$busy_pid"
rt_used=$(($(rt_ns) - rt_before))
rt_wall=$(($(date +%s%N) - rt_began))
flood_stop
speed_flood=$(cat "$root/busy")
share=$(awk -v a="$speed_alone" -v f="$speed_flood" 'BEGIN { printf "%.0f", (a > 0 ? f / a * 100 : 0) }')
echo "share on processor $cpu: a busy program of normal priority kept $share % of its speed alone" \
  "($speed_flood against $speed_alone rounds/s) while the flood lasted; the user meanwhile: $shared_user"
awk -v u="$rt_used" -v w="$rt_wall" 'BEGIN {
  printf "the real-time threads (accept loop, refusal answerer) took %.1f %% of one processor meanwhile (at most 25 %%)\n",
    (w > 0 ? u / w * 100 : 0) }'
echo "load average afterwards: $(cut -d' ' -f1-3 /proc/loadavg)"

p99=$(p99_ms <<<"$flooded")
shared_p99=$(p99_ms <<<"$shared_user")
status=0
# goal VALUE CONDITION TEXT: a VALUE that fails the awk CONDITION is a goal missed.
goal() { awk -v v="$1" "BEGIN { exit !(v $2) }" || { echo "goal missed: $3"; status=1; }; }
goal "$p99" "< 100" "p99 during the flood ${p99} ms (goal < 100 ms)"
goal "$share" ">= 70" "the busy program kept $share % of its speed (goal >= 70 %)"
goal "$shared_p99" "< 100" "p99 beside the busy program ${shared_p99} ms (goal < 100 ms)"
grep -q 'socket errors: none, non-2xx: 0' <<<"$flooded" ||
  { echo "goal missed: not every user request during the flood was answered 200"; status=1; }
grep -q 'not 200: 0' <<<"$shared_user" ||
  { echo "goal missed: not every user request beside the busy program was answered 200"; status=1; }
[ -n "$smoke" ] && status=0
exit $status
