#!/usr/bin/env bash
# Load test of the local HTTP interface: wrk with "Connection: close" against
# http-bench-server (a small JSON reply through OHttpServer), with 16
# connections and with one. BENCH_LOG=1 also writes the server's log lines to
# a file, write-through as the service does (one disk write per line).
# Prints requests/s and the 99th percentile latency of each run; exits 1 when
# a target is missed (16 connections: at least 5000 requests/s; one
# connection: p99 under 5 ms). A run in which not every request was answered
# 200 fails. BENCH_SMOKE=1: one second a run, the targets printed but not enforced.
#
#   bench/http-server-bench.sh [BUILD_DIR]     (default: build; DURATION=10s)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
smoke=${BENCH_SMOKE:-}
duration=${DURATION:-${smoke:+1s}}
duration=${duration:-10s}

if ! command -v wrk >/dev/null 2>&1; then
  echo "installing wrk" >&2
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && apt-get install -y -qq wrk >/dev/null
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq wrk >/dev/null
  fi
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target http-bench-server -j"$(nproc)" >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/logs"
log_args=()
[ "${BENCH_LOG:-0}" = 1 ] && log_args=(--log-dir "$work/logs")
TOV_ROOT="$work/root" "$build/bin/http-bench-server" "${log_args[@]}" >"$work/server.out" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^port=//p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the bench server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the bench server did not report its port" >&2; exit 1; }

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

curl -sf "http://127.0.0.1:$port/version" | grep -q . || { echo "FAIL /version gave no reply" >&2; exit 1; }
status=0
run() {
  local connections=$1
  local threads=$((connections < 4 ? connections : 4))
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H 'Connection: close' \
    "http://127.0.0.1:$port/version")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  errors=$(awk '/Socket errors:|Non-2xx/ { print }' <<<"$out" | tr '\n' ' ')
  echo "connections=$connections requests/s=$rps p99=${p99}ms ${errors}"
  if ! awk -v r="$rps" 'BEGIN { exit !(r > 0) }' || grep -q 'Non-2xx' <<<"$errors"; then
    echo "FAIL requests went unanswered or were answered with an error" >&2
    exit 1
  fi
  RESULT_RPS=$rps
  RESULT_P99=$p99
}

run 16
if awk -v r="$RESULT_RPS" 'BEGIN { exit !(r >= 5000) }'; then
  echo "  16 connections: at least 5000 requests/s: met"
else
  echo "  16 connections: at least 5000 requests/s: MISSED"
  status=1
fi
run 1
if awk -v p="$RESULT_P99" 'BEGIN { exit !(p < 5) }'; then
  echo "  1 connection: p99 under 5 ms: met"
else
  echo "  1 connection: p99 under 5 ms: MISSED"
  status=1
fi
[ -n "$smoke" ] && exit 0
exit $status
