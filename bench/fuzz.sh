#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 600) from its
# seed corpus in fuzz/corpus/<what>, on a scratch copy so the seeds stay as
# they are. Prints, per target, executions per second, corpus size and
# whether it found anything; a finding's log and input (base64) go to the
# output, and the script then exits 1.
#
#   bench/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="json zip"  only these (default: all six)
#   FUZZ_PARALLEL=3          targets run at the same time (default 1)
#   FUZZ_JOBS=4              parallel compile jobs (default: every core)
#   FUZZ_BUILD=dir           build folder (default build-fuzz)
#   FUZZ_OUT=dir             logs, corpora and findings (default: a new temporary folder)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
targets=${FUZZ_TARGETS:-"http_request json zip manifest command_line format"}
parallel=${FUZZ_PARALLEL:-1}
build=${FUZZ_BUILD:-$here/build-fuzz}
out=${FUZZ_OUT:-$(mktemp -d /tmp/tovfuzz-run.XXXXXX)}
mkdir -p "$out"

names=()
for t in $targets; do names+=("fuzz_$t"); done
start=$(date +%s)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cache=()
  command -v ccache >/dev/null && cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DTOV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
fi
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${names[@]}" >"$out/build.log" 2>&1 || { tail -50 "$out/build.log"; exit 1; }
echo "build: $(( $(date +%s) - start )) s"

# A segmentation fault must reach the sanitizer, not the code's own crash handlers.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allow_user_segv_handler=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 dir=$out/$1
  rm -rf "$dir" && mkdir -p "$dir/corpus" "$dir/found"
  # The seeds are read, never written: new units go to the scratch corpus.
  local rc=0
  (cd "$dir" && "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
     -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/found/" \
     "$dir/corpus" "$here/fuzz/corpus/$t" >"$dir/log" 2>&1) || rc=$?
  echo $rc >"$dir/rc"
}

pending=($targets)
while ((${#pending[@]})); do
  batch=("${pending[@]:0:$parallel}")
  pending=("${pending[@]:$parallel}")
  for t in "${batch[@]}"; do run_one "$t" & done
  wait
done

found_any=0
printf '%-14s %10s %8s  %s\n' target exec/s corpus found
for t in $targets; do
  dir=$out/$t
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*' "$dir/log" | tail -1 | sed 's/corp: //' || true)
  finding=no
  if [ "$(cat "$dir/rc")" != 0 ] || [ -n "$(ls -A "$dir/found")" ]; then
    finding=yes
    found_any=1
  fi
  printf '%-14s %10s %8s  %s\n' "$t" "${execs:-?}" "${corpus:-?}" "$finding"
done

if ((found_any)); then
  for t in $targets; do
    dir=$out/$t
    [ "$(cat "$dir/rc")" != 0 ] || [ -n "$(ls -A "$dir/found")" ] || continue
    echo "===== fuzz_$t found something (log: $dir/log)"
    grep -v -E '^#[0-9]+ ' "$dir/log" | tail -60
    for f in "$dir"/found/*; do
      [ -f "$f" ] || continue
      echo "----- input $(basename "$f") (base64):"
      base64 "$f"
    done
  done
  exit 1
fi
echo "logs and corpora: $out"
