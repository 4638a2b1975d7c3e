#!/usr/bin/env bash
# Memory a game's manifest costs once its download has taken it, for the
# shapes the caps allow at their worst: file URLs of nearly 8 KiB (15,000
# files below a long base), the most files the default cap allows (100,000),
# and as many of the smallest elements ({"path":"fN"} after one whole one). Each is taken in a fresh process; the growth of the resident set
# once taken is printed against the manifest's size, beside it the peak while
# it was read (the text, the entries and one element of its file list at a
# time), then the peak growth while the game's file installer installed every
# file (one byte each, its CRC read), and the peak growth of a resume reading
# the kept manifest and its record back in a fresh process. Goal: each of the
# four under 8 times the manifest's size; a missed goal exits 1 except in smoke
# mode (BENCH_SMOKE=1, figures printed only).
#
#   bench/manifest-memory-bench.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
exe="$build/bin/manifest-memory-bench"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
long="http://127.0.0.1/$(head -c 8100 /dev/zero | tr '\0' a)/kelo-manifest.json"
fail=0
printf '%-8s %10s %8s %12s %6s %12s %6s %12s %6s %12s %6s\n' shape bytes entries growth ratio peak ratio install ratio \
  resume ratio
for shape in base entries tiny; do
  "$exe" make "$shape" "$dir/$shape.json"
  url=$([ "$shape" = base ] && echo "$long" || echo "http://127.0.0.1/game/kelo-manifest.json")
  read -r bytes entries growth ratio peak peakratio install installratio note < <("$exe" take "$dir/$shape.json" "$url")
  # A manifest refused or a game not installed measured nothing: always a failure. Except the tiny
  # shape's install: a file without "actions" fails it at its first bare element, so it measures nothing.
  if [ "$shape" = tiny ] && [ "${note:-}" = not-installed ]; then
    note= install=n/a installratio=0
  fi
  [ -z "${note:-}" ] || { echo "$shape: $note" >&2; exit 1; }
  mkdir "$dir/$shape.kept"
  "$exe" keep "$dir/$shape.json" "$url" "$dir/$shape.kept"
  read -r _ _ _ resumepeak resumeratio note < <("$exe" resume "$dir/$shape.kept" "$url")
  [ -z "${note:-}" ] || { echo "$shape resumed: $note" >&2; exit 1; }
  printf '%-8s %10s %8s %12s %6s %12s %6s %12s %6s %12s %6s\n' "$shape" "$bytes" "$entries" "$growth" "$ratio" "$peak" \
    "$peakratio" "$install" "$installratio" "$resumepeak" "$resumeratio"
  if awk "BEGIN{exit !($ratio >= 8 || $peakratio >= 8 || $installratio >= 8 || $resumeratio >= 8)}"; then fail=1; fi
done
if [ "$fail" != 0 ]; then
  echo "goal MISSED: a manifest took 8 times its size or more"
  [ -n "${BENCH_SMOKE:-}" ] && exit 0
  exit 1
fi
echo "goal met"
