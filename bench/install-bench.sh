#!/usr/bin/env bash
# Installing games as a channel page does, against the tools that set the pace.
# nginx serves three games (so the server is never what is measured): one of
# 1,005 files (three 40 MiB files, a zip of 1,000 small files, 1,000 small
# loose files and the program), one of 20,000 files of 4 KiB, and one of a
# 2 GiB file and the program. The 1,005-file game is also installed four times
# at once, against four curl -Z runs at once. Each shape is measured best of
# three (BENCH_RUNS), Quarn and curl in turn, with the CPU seconds per GB of
# each (the whole service's, curl's user and system time).
# Quarn (administrator mode, data and logs on the disk, logging on) is asked
# through its interface to register the channel and play each game, and is
# polled until the game is ready; its play-to-ready time is set beside, in the
# same run and to the same disk, curl --parallel --parallel-max 8 and
# aria2c -j8 -i on the same file list, and for the 2 GiB game dd conv=fdatasync.
# Every install and every download is checked byte for byte; a difference or an
# incomplete download fails the run.
# Goals: 1,005 files at most 1.0x curl -Z; 20,000 x 4 KiB at most 1.5x; four
# games at once at most 1.2x; CPU per GB at most 2x curl's on each of them; the
# 2 GiB game at least 0.8x the disk's synced write speed. A missed goal exits 1
# except in smoke mode.
#
#   bench/install-bench.sh [BUILD_DIR]   (BENCH_TMP: folder for the root; BENCH_SMOKE=1: small sizes,
#                                         goals printed only; SMALL_FILES=1000 PART_MIB=40 BIG_MIB=2048
#                                         TINY_FILES=20000 BENCH_RUNS=3)
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
exe="$build/bin/Tovhost.exe"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
smoke=${BENCH_SMOKE:-}
if [ -n "$smoke" ]; then
  small=${SMALL_FILES:-20} part_mib=${PART_MIB:-1} big_mib=${BIG_MIB:-8} tiny=${TINY_FILES:-200}
else
  small=${SMALL_FILES:-1000} part_mib=${PART_MIB:-40} big_mib=${BIG_MIB:-2048} tiny=${TINY_FILES:-20000}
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
python3 "$here/../tovexe/tests/library/make_game.py" "$root/channel/bench/tiny" --bench-tiny "$tiny" 4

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

# The wait for "ready" asks the service when its games database changed (at least every 0.25 s), not every
# few milliseconds: requests that a page does not make would be measured as the install's time and CPU.
games_db="$root/var/lib/Kelo Tovlink/global/config/games.dat"
echo "waiting for ready: the service is asked when its games database changed, at least every 0.25 s"
# Runs of each measure; the best counts.
runs=${BENCH_RUNS:-$([ -n "$smoke" ] && echo 1 || echo 3)}
hz=$(getconf CLK_TCK)
# The service's CPU so far, in seconds (every thread of it).
quarn_cpu() { awk -v hz="$hz" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$pid/stat"; }

# GAME CODE... -> seconds until the last of the games is ready (each timed from its own play request), its
# download's 100 %, and the service's CPU seconds meanwhile; every install checked byte for byte.
quarn_run() {
  local game=$1 code c0 took=0 dl=0 t d
  shift
  settle
  c0=$(quarn_cpu)
  local -a pids=()
  for code in "$@"; do
    python3 "$here/play_until_ready.py" "$api" "${origin#Origin: }" bench "$code" "$base/$game/kelo-manifest.json" \
      "$games_db" >"$root/times-$code" &
    pids+=($!)
  done
  for t in "${pids[@]}"; do wait "$t" || exit 1; done
  local cpu
  cpu=$(awk -v a="$c0" -v b="$(quarn_cpu)" 'BEGIN { printf "%.3f", b - a }')
  for code in "$@"; do
    read -r t d <"$root/times-$code"
    took=$(awk -v a="$took" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
    dl=$(awk -v a="$dl" -v b="$d" 'BEGIN { print (b > a ? b : a) }')
    python3 "$here/../tovexe/tests/library/make_game.py" --verify "$root/channel/bench/$game" \
      "$root/var/lib/Kelo Tovlink/users/$code/game" ||
      { echo "FAIL Quarn's install of $game as $code differs from the game" >&2; exit 1; }
  done
  echo "$took $dl $cpu"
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
# One process for the whole list: a program started per file took minutes for 20,000 files.
same_files() {
  file_list "$1" | python3 -c '
import filecmp, sys
game, out = sys.argv[1:3]
for line in sys.stdin:
    path = line.rstrip("\n").split("\t")[0]
    try:
        same = filecmp.cmp(game + "/" + path, out + "/" + path, shallow=False)
    except OSError:
        same = False
    if not same:
        sys.exit("FAIL %s/%s differs or is missing" % (out, path))
' "$root/channel/bench/$1" "$2" || exit 1
}
# GAME COUNT -> seconds for COUNT curl -Z runs at once (each the whole game into a folder of its own), their
# CPU seconds together, and the seconds until their files are also on the disk (Quarn syncs what it
# installs; curl does not).
curl_z() {
  local game=$1 count=$2 start took i
  local -a pids=()
  file_list "$game" >"$root/list-$game"
  for i in $(seq 1 "$count"); do
    rm -rf "$root/anchor/curl-$i" && mkdir -p "$root/anchor/curl-$i"
    awk -F'\t' -v o="$root/anchor/curl-$i" '{ printf "url = \"%s\"\noutput = \"%s/%s\"\n", $2, o, $1 }' \
      "$root/list-$game" >"$root/curl-$i.cfg"
  done
  settle
  start=$(now)
  for i in $(seq 1 "$count"); do
    /usr/bin/time -f "%U %S" -o "$root/curl-$i.cpu" \
      curl -sf --no-progress-meter --create-dirs --parallel --parallel-max 8 -K "$root/curl-$i.cfg" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || { echo "FAIL curl could not fetch $game" >&2; exit 1; }; done
  took=$(since "$start")
  sync -f "$root/anchor/"
  local synced cpu
  synced=$(since "$start")
  cpu=$(cat "$root"/curl-*.cpu | awk '{ s += $1 + $2 } END { printf "%.3f", s }')
  for i in $(seq 1 "$count"); do
    same_files "$game" "$root/anchor/curl-$i"
    rm -rf "$root/anchor/curl-$i" "$root/curl-$i.cpu"
  done
  echo "$took $cpu $synced"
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
game_bytes() {
  python3 -c 'import json, sys; print(sum(p["size"] for p in json.load(open(sys.argv[1]))["install"]["paths"]))' \
    "$root/channel/bench/$1/kelo-manifest.json"
}
# min A B
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# SHAPE GAME COUNT -> best of the runs, Quarn's and curl's, interleaved so that the load weighs on both alike:
# "quarn_s quarn_download_s quarn_cpu curl_s curl_cpu curl_synced_s"
measure() {
  local shape=$1 game=$2 count=$3 r k q qd qc c cc cs bq= bqd= bqc= bc= bcc= bcs=
  for r in $(seq 1 "$runs"); do
    local -a codes=()
    for k in $(seq 1 "$count"); do codes+=("$shape$r-$k"); done
    read -r q qd qc < <(quarn_run "$game" "${codes[@]}")
    read -r c cc cs < <(curl_z "$game" "$count")
    echo "  run $r of $shape: Quarn $q s ($qc s CPU), curl -Z $c s ($cc s CPU)" >&2
    bq=$(least "$bq" "$q") bqd=$(least "$bqd" "$qd") bqc=$(least "$bqc" "$qc")
    bc=$(least "$bc" "$c") bcc=$(least "$bcc" "$cc") bcs=$(least "$bcs" "$cs")
  done
  echo "$bq $bqd $bqc $bc $bcc $bcs"
}

files=$(file_list many | wc -l)
bytes=$(game_bytes many)
read -r many_q many_dl many_qc many_c many_cc many_cs < <(measure m many 1)
[ -n "$many_q" ] || exit 1
many_a=$(aria many)

tiny_files=$(file_list tiny | wc -l)
tiny_bytes=$(game_bytes tiny)
read -r tiny_q tiny_dl tiny_qc tiny_c tiny_cc tiny_cs < <(measure t tiny 1)
[ -n "$tiny_q" ] || exit 1

read -r four_q four_dl four_qc four_c four_cc four_cs < <(measure f many 4)
[ -n "$four_q" ] || exit 1

big_bytes=$((big_mib << 20))
runs=1
read -r big_q big_dl big_qc big_c big_cc big_cs < <(measure b big 1)
[ -n "$big_q" ] || exit 1
big_a=$(aria big)
settle
dd_start=$(now)
dd if=/dev/zero of="$root/dd.bin" bs=1M count="$big_mib" conv=fdatasync status=none
big_dd=$(since "$dd_start")
rm -f "$root/dd.bin"

echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
failed=0
python3 - "$files" "$bytes" "$many_q" "$many_c" "$many_a" "$big_bytes" "$big_q" "$big_c" "$big_a" "$big_dd" \
  "$many_dl" "$big_dl" "$many_cs" "$big_cs" "$many_qc" "$many_cc" "$big_qc" "$big_cc" \
  "$tiny_files" "$tiny_bytes" "$tiny_q" "$tiny_c" "$tiny_qc" "$tiny_cc" "$tiny_cs" \
  "$four_q" "$four_c" "$four_qc" "$four_cc" "$four_cs" <<'PY' || failed=1
import sys
a = sys.argv[1:]
files, size = int(a[0]), int(a[1])
q, c, ar = map(float, a[2:5])
big = int(a[5])
bq, bc, ba, dd = map(float, a[6:10])
qdl, bqdl, cs, bcs = map(float, a[10:14])
qc, cc, bqc, bcc = map(float, a[14:18])
tfiles, tsize = int(a[18]), int(a[19])
tq, tc, tqc, tcc, tcs = map(float, a[20:25])
fq, fc, fqc, fcc, fcs = map(float, a[25:30])

def per_gb(cpu, nbytes):
    return cpu / (nbytes / 1e9)

missed = []
def shape(name, nbytes, q, c, cs, qcpu, ccpu, goal):
    ratio = q / c
    qg, cg = per_gb(qcpu, nbytes), per_gb(ccpu, nbytes)
    print("%s, %d bytes: Quarn play-to-ready %.3f s (%.1f MB/s); curl -Z 8 %.3f s: %.2fx (goal <= %.1fx)"
          % (name, nbytes, q, nbytes / q / 1e6, c, ratio, goal))
    print("  CPU per GB: Quarn %.2f s, curl %.2f s: %.2fx (goal <= 2x); curl with its files then synced %.3f s"
          % (qg, cg, qg / cg if cg > 0 else float("inf"), cs))
    if ratio > goal:
        missed.append(name + " time")
    if cg > 0 and qg / cg > 2:
        missed.append(name + " CPU")

shape("%d files" % files, size, q, c, cs, qc, cc, 1.0)
print("  Quarn's download at 100 %% after %.3f s, ready %.3f s later; aria2c -j8 %.3f s" % (qdl, q - qdl, ar))
shape("%d files of %d KiB" % (tfiles - 1, 4), tsize, tq, tc, tcs, tqc, tcc, 1.5)
shape("four games of %d files at once" % files, 4 * size, fq, fc, fcs, fqc, fcc, 1.2)
print("%d MiB game: Quarn play-to-ready %.3f s (%.1f MB/s); curl -Z 8 %.3f s; aria2c -j8 %.3f s; dd fdatasync %.3f s (%.1f MB/s)"
      % (big >> 20, bq, big / bq / 1e6, bc, ba, dd, big / dd / 1e6))
print("  Quarn's download at 100 %% after %.3f s, ready %.3f s later; curl -Z 8 with its file then synced %.3f s"
      % (bqdl, bq - bqdl, bcs))
print("  CPU per GB: Quarn %.2f s, curl %.2f s" % (per_gb(bqc, big), per_gb(bcc, big)))
print("  Quarn / synced disk write = %.2fx of its speed (goal >= 0.8x)" % (dd / bq))
if dd / bq < 0.8:
    missed.append("big game")
print("goals: " + ("MISSED: " + ", ".join(missed) if missed else "met"))
sys.exit(1 if missed else 0)
PY
[ -n "$smoke" ] && exit 0
exit $failed
