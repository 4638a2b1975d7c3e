#!/usr/bin/env bash
# Download benchmark: a range-capable local server (networklib's fixture
# server) serves one large file; download-bench fetches it with 1 and with 4
# ranges beside curl -o (and aria2c when installed) on the same file system,
# then against a per-connection rate limit, then a 4 KiB file. Prints each
# run and the ratios; exits 1 when a target is missed:
#   1 range >= 0.9 x curl; N ranges >= aria2c with N connections;
#   4 ranges >= 3.5 x 1 range under the rate limit; 4 KiB within 50 ms.
# curl and the one-range download take turns ROUNDS times and the best of
# each counts; each is timed from its request to its last byte (curl's
# time_total, the download's own seconds), without the start of its process.
# The machine's load is printed beside the figures: other work on the machine
# moves them. Every download, ours and the tools', must complete
# byte-identical, or the run fails.
# BENCH_SMOKE=1: small sizes, the targets printed but not enforced.
#
#   bench/download-bench.sh [BUILD_DIR]   (SIZE_MB=256 ROUNDS=3 RATE=10000000 RATE_SIZE_MB=64)
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
smoke=${BENCH_SMOKE:-}
size_mb=${SIZE_MB:-${smoke:+8}}
size_mb=${size_mb:-256}
rounds=${ROUNDS:-${smoke:+1}}
rounds=${rounds:-3}
rate=${RATE:-10000000}
rate_size_mb=${RATE_SIZE_MB:-${smoke:+2}}
rate_size_mb=${rate_size_mb:-64}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target download-bench -j"$(nproc)" >/dev/null
bench="$build/bin/download-bench"

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/files" "$work/out"
export TOV_ROOT="$work/root"
# The fixture server is on the loopback, which remote fetches refuse unless told.
mkdir -p "$TOV_ROOT/var/lib/tov-platform"
echo '{"allow_loopback_fetch": true}' >"$TOV_ROOT/var/lib/tov-platform/settings.json"

head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/files/big.bin"
head -c "$((rate_size_mb * 1024 * 1024))" /dev/urandom >"$work/files/rated.bin"
head -c 4096 /dev/urandom >"$work/files/small.bin"

coproc SERVER { exec python3 "$here/../networklib/tests/fixture_server.py" --root "$work/files"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base="http://127.0.0.1:$port/files"

now() { date +%s.%N; }
# seconds of one command, after dropping the previous output
timed() {
  rm -f "$work/out/"*
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }' 
}
identical() {  # SOURCE: the last download must equal it
  cmp -s "$work/out/file" "$work/files/$1" || { echo "FAIL download of $1 incomplete or different" >&2; exit 1; }
}
ours() {  # URL RANGES SOURCE -> seconds (and checks the file)
  local line
  rm -f "$work/out/"*
  line=$("$bench" "$1" "$work/out/file" "$2") || { echo "FAIL download-bench $1: $line" >&2; exit 1; }
  echo "download-bench $2 range(s): $line" >&2
  identical "$3"
  echo "$line" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
failed=0
check() {  # NAME VALUE MINIMUM
  if awk -v v="$2" -v m="$3" 'BEGIN { exit !(v >= m) }'; then echo "ok   $1: $2 (target >= $3)"; else echo "MISS $1: $2 (target >= $3)"; failed=1; fi
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
curl_s=
one_s=
for round in $(seq "$rounds"); do
  rm -f "$work/out/"*
  # curl's CPU seconds and context switches beside ours, when GNU time is there to count them.
  if [ -x /usr/bin/time ]; then
    t=$(/usr/bin/time -o "$work/curl.time" -f "%U %S %c %w" curl -sf -w '%{time_total}' -o "$work/out/file" "$base/big.bin")
    read -r cu cs ci cv <"$work/curl.time"
    echo "curl -o: $t s cpu=$(awk -v u="$cu" -v s="$cs" 'BEGIN { printf "%.3f", u + s }') csw=$((ci + cv))" >&2
  else
    t=$(curl -sf -w '%{time_total}' -o "$work/out/file" "$base/big.bin")
    echo "curl -o: $t s" >&2
  fi
  identical big.bin
  curl_s=$(best "$t" "$curl_s")
  t=$(ours "$base/big.bin" 1 big.bin)
  one_s=$(best "$t" "$one_s")
done
four_s=$(ours "$base/big.bin" 4 big.bin)
echo "best of $rounds ($size_mb MiB): curl $curl_s s, 1 range $one_s s"
check "1 range vs curl throughput" "$(ratio "$curl_s" "$one_s")" 0.9

if command -v aria2c >/dev/null 2>&1; then
  aria_s=$(timed aria2c -q -x 4 -s 4 --allow-overwrite=true -d "$work/out" -o file "$base/big.bin")
  identical big.bin
  echo "aria2c 4 connections: $aria_s s" >&2
  check "4 ranges vs aria2c 4 connections" "$(ratio "$aria_s" "$four_s")" 1.0
else
  echo "aria2c not installed: comparison skipped"
fi

rated_one=$(ours "$base/rated.bin?rate=$rate" 1 rated.bin)
rated_four=$(ours "$base/rated.bin?rate=$rate" 4 rated.bin)
check "4 ranges vs 1 range at $rate B/s per connection" "$(ratio "$rated_one" "$rated_four")" 3.5

small_s=$(ours "$base/small.bin" 1 small.bin)
small_ms=$(awk -v s="$small_s" 'BEGIN { printf "%.2f", s * 1000 }')
echo "4 KiB file: ${small_ms} ms"
check "4 KiB file (50 ms / its time)" "$(ratio 0.050 "$small_s")" 1.0

[ -n "$smoke" ] && exit 0
exit $failed
