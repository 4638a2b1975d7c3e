#!/usr/bin/env bash
# Memory a game's manifest costs once its download has taken it, for the two
# shapes the caps allow at their worst: file URLs of nearly 8 KiB (15,000
# files below a long base) and the most files the default cap allows
# (100,000). Each is taken in a fresh process; the growth of the resident set
# once taken is printed against the manifest's size, beside it the peak while
# it was read (the parsed tree, dropped once the record is built), then the
# peak growth while the game's file installer installed every file (one byte
# each, its CRC read). Goal: growth once taken and while installing under 8
# times its size; a missed goal exits 1 except in smoke mode (BENCH_SMOKE=1,
# figures printed only).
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
printf '%-8s %10s %8s %12s %6s %12s %6s %12s %6s\n' shape bytes entries growth ratio peak ratio install ratio
for shape in base entries; do
  "$exe" make "$shape" "$dir/$shape.json"
  url=$([ "$shape" = base ] && echo "$long" || echo "http://127.0.0.1/game/kelo-manifest.json")
  read -r bytes entries growth ratio peak peakratio install installratio note < <("$exe" take "$dir/$shape.json" "$url")
  printf '%-8s %10s %8s %12s %6s %12s %6s %12s %6s\n' "$shape" "$bytes" "$entries" "$growth" "$ratio" "$peak" \
    "$peakratio" "$install" "$installratio"
  # A manifest refused or a game not installed measured nothing: always a failure.
  [ -z "${note:-}" ] || { echo "$shape: $note" >&2; exit 1; }
  if awk "BEGIN{exit !($ratio >= 8 || $installratio >= 8)}"; then fail=1; fi
done
if [ "$fail" != 0 ]; then
  echo "goal MISSED: a manifest took 8 times its size or more"
  [ -n "${BENCH_SMOKE:-}" ] && exit 0
  exit 1
fi
echo "goal met"
