#!/usr/bin/env bash
# Installing games as a channel page does, against the tools that set the pace.
# nginx serves two games (so the server is never what is measured): one of
# 1,005 files (three 40 MiB files, a zip of 1,000 small files, 1,000 small
# loose files and the program) and one of a 2 GiB file and the program.
# Quarn (administrator mode, data and logs on the disk, logging on) is asked
# through its interface to register the channel and play each game, and is
# polled until the game is ready; its play-to-ready time is set beside, in the
# same run and to the same disk, curl --parallel --parallel-max 8 and
# aria2c -j8 -i on the same file list, and for the 2 GiB game dd conv=fdatasync.
# Every install and every download is checked byte for byte; a difference or an
# incomplete download fails the run.
# Goals: 1,005 files at most 1.0x the faster of curl and aria2c; the 2 GiB game
# at least 0.8x the disk's synced write speed. A missed goal exits 1 except in
# smoke mode.
#
#   bench/install-bench.sh [BUILD_DIR]   (BENCH_TMP: folder for the root; BENCH_SMOKE=1: small sizes,
#                                         goals printed only; SMALL_FILES=1000 PART_MIB=40 BIG_MIB=2048)
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
exe="$build/bin/Tovhost.exe"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
smoke=${BENCH_SMOKE:-}
if [ -n "$smoke" ]; then
  small=${SMALL_FILES:-20} part_mib=${PART_MIB:-1} big_mib=${BIG_MIB:-8}
else
  small=${SMALL_FILES:-1000} part_mib=${PART_MIB:-40} big_mib=${BIG_MIB:-2048}
fi
for tool in nginx aria2c curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is needed (apt-get install $tool)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# On the disk: a memory file system would hide the cost of the writes and the log.
tmp=${BENCH_TMP:-${TMPDIR:-/tmp}}
if [ "$(stat -f -c %T "$tmp")" = tmpfs ]; then tmp=/var/tmp; fi
root=$(mktemp -d -p "$tmp")
pid= nginx_pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
echo "data root: $root ($(stat -f -c %T "$root"))"
# Figures from a busy machine say little: the load goes with them.
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# Before each timed run: what an earlier step left unwritten (the fixtures, a deleted anchor's files) would
# otherwise be flushed by the next one's syncs and timed as its own.
settle() { sync -f "$root/"; }

python3 "$here/../tovexe/tests/library/make_game.py" "$root/channel/bench/many" --bench "$small" "$part_mib"
python3 "$here/../tovexe/tests/library/make_game.py" "$root/channel/bench/big" --bench-big "$big_mib"

# nginx: static files, sendfile, keep-alive; as root its workers stay root to read the private root.
files_port=$(free_port)
mkdir -p "$root/nginx"
cat >"$root/nginx/nginx.conf" <<EOF
$([ "$(id -u)" -eq 0 ] && echo "user root;")
daemon off;
worker_processes 4;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $root/nginx;
  proxy_temp_path $root/nginx;
  fastcgi_temp_path $root/nginx;
  uwsgi_temp_path $root/nginx;
  scgi_temp_path $root/nginx;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:$files_port; root $root/channel; }
}
EOF
"$nginx_bin" -p "$root/nginx" -e "$root/nginx/error.log" -c "$root/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 600); do curl -sf -o /dev/null "http://127.0.0.1:$files_port/bench/big/kelo-manifest.json" && break; sleep 0.05; done
base="http://127.0.0.1:$files_port/bench"

port=$(free_port)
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

# GAME CODE -> seconds from the play request to "ready", and to the download's 100 %; the install is
# checked byte for byte. One poller for the whole wait: a program start per poll would be timed too.
quarn() {
  local game=$1 code=$2 times
  settle
  times=$(python3 "$here/play_until_ready.py" "$api" "${origin#Origin: }" bench "$code" \
    "$base/$game/kelo-manifest.json") || exit 1
  echo "$times"
  local folder="$root/var/lib/Kelo Tovlink/users/$code/game"
  python3 "$here/../tovexe/tests/library/make_game.py" --verify "$root/channel/bench/$game" "$folder" ||
    { echo "FAIL Quarn's install of $game differs from the game" >&2; exit 1; }
}

# GAME -> the game's files as "path<TAB>url", one a line.
file_list() {
  python3 - "$root/channel/bench/$1/kelo-manifest.json" "$base/$1" <<'PY'
import json, sys
for p in json.load(open(sys.argv[1]))["install"]["paths"]:
    print("%s\t%s/%s" % (p["path"], sys.argv[2], p["path"]))
PY
}
# GAME DIR -> fails unless DIR holds every file of the game byte for byte.
same_files() {
  local path url
  while IFS=$'\t' read -r path url; do
    cmp -s "$root/channel/bench/$1/$path" "$2/$path" || { echo "FAIL $2/$path differs or is missing" >&2; exit 1; }
  done < <(file_list "$1")
}
# GAME -> seconds, and seconds until its files are also on the disk (Quarn syncs what it installs; curl does not).
curl_z() {
  local out="$root/anchor/curl-$1" start took
  rm -rf "$out" && mkdir -p "$out"
  settle
  file_list "$1" | awk -F'\t' -v o="$out" '{ printf "url = \"%s\"\noutput = \"%s/%s\"\n", $2, o, $1 }' >"$root/curl-$1.cfg"
  start=$(now)
  curl -sf --no-progress-meter --create-dirs --parallel --parallel-max 8 -K "$root/curl-$1.cfg" ||
    { echo "FAIL curl could not fetch $1" >&2; exit 1; }
  took=$(since "$start")
  sync -f "$out/"
  echo "$took $(since "$start")"
  same_files "$1" "$out"
  rm -rf "$out"
}
aria() {  # GAME -> seconds
  local out="$root/anchor/aria-$1" start
  rm -rf "$out" && mkdir -p "$out"
  settle
  file_list "$1" | awk -F'\t' '{ printf "%s\n  out=%s\n", $2, $1 }' >"$root/aria-$1.list"
  start=$(now)
  aria2c -q -j8 -x1 --allow-overwrite=true --auto-file-renaming=false -d "$out" -i "$root/aria-$1.list" ||
    { echo "FAIL aria2c could not fetch $1" >&2; exit 1; }
  since "$start"
  same_files "$1" "$out"
  rm -rf "$out"
}

read -r files bytes < <(python3 - "$root/channel/bench/many/kelo-manifest.json" <<'PY'
import json, sys
paths = json.load(open(sys.argv[1]))["install"]["paths"]
print(len(paths), sum(p["size"] for p in paths))
PY
)
times=$(quarn many g1)
read -r many_q many_dl <<<"$times"
times=$(curl_z many)
read -r many_c many_cs <<<"$times"
many_a=$(aria many)

big_bytes=$((big_mib << 20))
times=$(quarn big g2)
read -r big_q big_dl <<<"$times"
times=$(curl_z big)
read -r big_c big_cs <<<"$times"
big_a=$(aria big)
settle
dd_start=$(now)
dd if=/dev/zero of="$root/dd.bin" bs=1M count="$big_mib" conv=fdatasync status=none
big_dd=$(since "$dd_start")
rm -f "$root/dd.bin"

echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
failed=0
python3 - "$files" "$bytes" "$many_q" "$many_c" "$many_a" "$big_bytes" "$big_q" "$big_c" "$big_a" "$big_dd" \
  "$many_dl" "$big_dl" "$many_cs" "$big_cs" \
  <<'PY' || failed=1
import sys
files, size = int(sys.argv[1]), int(sys.argv[2])
q, c, a = map(float, sys.argv[3:6])
big = int(sys.argv[6])
bq, bc, ba, dd = map(float, sys.argv[7:11])
qdl, bqdl, cs, bcs = map(float, sys.argv[11:15])
best = min(c, a)
print("%d files, %d bytes: Quarn play-to-ready %.3f s (%.1f MB/s); curl -Z 8 %.3f s; aria2c -j8 %.3f s"
      % (files, size, q, size / q / 1e6, c, a))
print("  Quarn's download at 100 %% after %.3f s, ready %.3f s later" % (qdl, q - qdl))
print("  Quarn / faster anchor = %.2fx (goal <= 1.0x); %.3f s between them" % (q / best, q - best))
print("  curl -Z 8 with its files then synced %.3f s: Quarn / that = %.2fx" % (cs, q / cs))
print("%d MiB game: Quarn play-to-ready %.3f s (%.1f MB/s); curl -Z 8 %.3f s; aria2c -j8 %.3f s; dd fdatasync %.3f s (%.1f MB/s)"
      % (big >> 20, bq, big / bq / 1e6, bc, ba, dd, big / dd / 1e6))
print("  Quarn's download at 100 %% after %.3f s, ready %.3f s later; curl -Z 8 with its file then synced %.3f s"
      % (bqdl, bq - bqdl, bcs))
print("  Quarn / synced disk write = %.2fx of its speed (goal >= 0.8x)" % (dd / bq))
missed = q / best > 1.0 or dd / bq < 0.8
print("goals: " + ("MISSED" if missed else "met"))
sys.exit(1 if missed else 0)
PY
[ -n "$smoke" ] && exit 0
exit $failed
