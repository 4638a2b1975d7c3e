#!/usr/bin/env bash
# Memory a parsed document costs against its size, for documents of 15 MiB (under the 16 MiB cap) in
# four shapes: a game's file list, dense numbers, empty arrays, many members.
# Each is parsed in a fresh process, plainly and as a manifest is read
# (bounded). Goal: a bounded parse either refuses the text or costs at most
# 24 times its size; a game's file list is never refused.
#
#   bench/json-memory-bench.sh [BUILD_DIR] [MEGABYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size=${2:-15}
exe="$build/bin/json-memory-bench"
[ -x "$exe" ] || { echo "build $exe first" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
printf '%-9s %-8s %10s %12s %6s %s\n' shape parse bytes peak ratio result
for shape in manifest numbers empties members; do
  "$exe" make "$shape" "$size" "$dir/$shape.json"
  for mode in plain bounded; do
    read -r bytes peak ratio result < <("$exe" parse "$dir/$shape.json" ${mode/plain/})
    printf '%-9s %-8s %10s %12s %6s %s\n' "$shape" "$mode" "$bytes" "$peak" "$ratio" "$result"
    if [ "$mode" = bounded ]; then
      if [ "$result" = parsed ] && awk "BEGIN{exit !($ratio > 24)}"; then fail=1; fi
      if [ "$shape" = manifest ] && [ "$result" != parsed ]; then fail=1; fi
    fi
  done
done
if [ "$fail" != 0 ]; then
  echo "FAILED: a bounded parse refused a file list or took more than 24 times its text"
  exit 1
fi
echo "OK"
