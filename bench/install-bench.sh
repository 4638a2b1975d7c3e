#!/usr/bin/env bash
# Installing a game as a channel page does: a game of 1,005 files (three
# 40 MiB files, a zip of 1,000 small files, 1,000 small loose files and the
# program) served by the fixture channel server; Quarn (administrator mode,
# data and logs on the disk under the root) is asked through its interface to
# register the channel and play the game, and is polled until the game is
# ready. Beside it, in the same run, curl fetches the same files one after
# another, at the niceness of the service's download threads (10), so that a
# busy machine weighs on both alike. Goal: ratio (curl_seconds / seconds) >= 0.5.
#
#   bench/install-bench.sh [BUILD_DIR]      (BENCH_TMP: where the root goes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
exe="$build/bin/Tovhost.exe"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }

root=$(mktemp -d ${BENCH_TMP:+-p "$BENCH_TMP"})
pid=
server=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

python3 "$here/../tovexe/tests/library/make_game.py" "$root/channel/bench" --bench
python3 "$here/../tovexe/tests/library/channel_server.py" --root "$root/channel" >"$root/server.out" &
server=$!
for _ in $(seq 1 600); do [ -s "$root/server.out" ] && break; sleep 0.05; done
files_port=$(head -1 "$root/server.out")
base="http://127.0.0.1:$files_port/bench"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/var/lib/Kelo Tovlink/global/config" "$root/etc" "$root/var/lib/tov-platform" "$root/bin"
echo "{\"portslist\":\"$port\"}" >"$root/var/lib/Kelo Tovlink/global/config/global.cfg"
echo '{"allow_loopback_fetch": true}' >"$root/var/lib/tov-platform/settings.json"
cp /etc/machine-id "$root/etc/" 2>/dev/null || echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
cp "$exe" "$root/bin/Tovhost.exe"
: >"$root/bin/TovLauncher.exe"
TOV_ROOT=$root TOV_INTERACTIVE_USER= HOME=$root/home "$root/bin/Tovhost.exe" -service.runasadmin=true >"$root/out" &
pid=$!
for _ in $(seq 1 600); do grep -q listens "$root/out" 2>/dev/null && break; sleep 0.05; done

api="http://127.0.0.1:$port"
origin="Origin: https://games.kelo.example"
curl -sf -H "$origin" -d '{"channelCode":"bench","allowedSourceDomains":["games.kelo.example"]}' "$api/initialise" \
  >/dev/null

read -r files bytes < <(python3 - "$root/channel/bench/kelo-manifest.json" <<'PY'
import json, sys
paths = json.load(open(sys.argv[1]))["install"]["paths"]
print(len(paths), sum(p["size"] for p in paths))
PY
)

start=$(date +%s.%N)
curl -sf -H "$origin" -d "{\"game_code\":\"g1\",\"install_type\":\"full\",\"url\":\"$base/kelo-manifest.json\"}" \
  "$api/bench/play" >/dev/null
status=
while :; do
  status=$(curl -s -H "$origin" "$api/bench/game_data/g1" | python3 -c \
    'import json,sys; print(json.load(sys.stdin).get("game_status",""))' 2>/dev/null || true)
  case "$status" in ready|removed|unavailable) break ;; esac
  sleep 0.02
done
end=$(date +%s.%N)
[ "$status" = ready ] || { echo "install ended $status" >&2; exit 1; }

# The same files, one after another, written to the same disk.
mkdir -p "$root/curl"
python3 - "$root/channel/bench/kelo-manifest.json" "$base" "$root/curl" >"$root/curl.cfg" <<'PY'
import json, sys
print('url = "%s/kelo-manifest.json"\noutput = "%s/manifest"' % (sys.argv[2], sys.argv[3]))
for i, p in enumerate(json.load(open(sys.argv[1]))["install"]["paths"]):
    print('url = "%s/%s"\noutput = "%s/%d"' % (sys.argv[2], p["path"], sys.argv[3], i))
PY
curl_start=$(date +%s.%N)
nice -n 10 curl -sf -K "$root/curl.cfg"
curl_end=$(date +%s.%N)

python3 - "$files" "$bytes" "$start" "$end" "$curl_start" "$curl_end" <<'PY'
import sys
files, size = int(sys.argv[1]), int(sys.argv[2])
seconds = float(sys.argv[4]) - float(sys.argv[3])
curl = float(sys.argv[6]) - float(sys.argv[5])
print("files=%d bytes=%d seconds=%.2f MBps=%.1f curl_seconds=%.2f ratio=%.2f"
      % (files, size, seconds, size / seconds / 1e6, curl, curl / seconds))
PY
