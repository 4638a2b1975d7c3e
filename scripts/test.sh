#!/usr/bin/env bash
# Installs the Debian packages, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh --tests
# TOV_TEST_JOBS caps the parallel compile and fuzz jobs (default: every core). Most tests wait
# (on a child, a server, a deadline) far more than they compute, so ctest runs twice as many
# at once; TOV_TEST_PARALLEL sets that number instead.
# The tests' servers and tools run on the python3 the packages installed: a version manager's
# shim in front of it on the PATH costs a second or more at every start, and the tests start
# thousands of them.
if [ -x /usr/bin/python3 ]; then
  mkdir -p build/.python && ln -sf /usr/bin/python3 build/.python/python3
  export PATH="$PWD/build/.python:$PATH"
fi
jobs=${TOV_TEST_JOBS:-$(nproc)}
test_jobs=${TOV_TEST_PARALLEL:-$((2 * jobs))}
# The compiler cache and the -g1 flags, shared with run.sh.
source scripts/build-settings.sh
started=$(date +%s)
stage_start=$started
stage() {
  local now
  now=$(date +%s)
  echo "== stage $1: $((now - stage_start)) s (total $((now - started)) s)"
  stage_start=$now
}
# The longest tests start first: ctest orders by the costs of the build tree's last run, and a
# fresh tree starts from the costs kept beside this script (measured, see the README).
run_tests() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -s "$costs" ]; then
    mkdir -p "$(dirname "$costs")" && cp scripts/test-costs.txt "$costs"
  fi
  (cd "$1" && shift && ctest --output-on-failure -j"$test_jobs" --timeout 600 "$@")
}
# The window tests skip without a display: each runs again on a virtual display of its own,
# open to every local client (a game runs as another user, without our X cookie).
run_window_tests() {
  (cd "$1" &&
    for t in $(ctest -N -R 'OWindowTest|WindowForward' | sed -n 's/^ *Test *#[0-9]*: //p'); do
      xvfb-run -a -s "-ac" ctest --output-on-failure -R "^$t\$" --timeout 600 || exit 1
    done)
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}" "${g1[@]}"
cmake --build build -j"$jobs"
# run.sh's build on a clean clone leaves in build/bin every program the README runs from there
# (tovsc among them): taken away here, only run.sh's build can put them back (a relink, seconds).
readme_programs=$( (grep -o 'build/bin/[A-Za-z0-9_.-]*[A-Za-z0-9_]' README.md || true) | sed 's|^build/bin/||')
readme_programs=$(printf '%s\n' $readme_programs Tovhost.exe TovLauncher.exe TovWatcher.exe tovsc | sort -u)
for program in $readme_programs; do rm -f "build/bin/$program"; done
TOV_TEST_JOBS=$jobs bash scripts/run.sh --build-only >/dev/null
for program in $readme_programs; do
  [ -x "build/bin/$program" ] || { echo "scripts/run.sh leaves no build/bin/$program, which the README runs"; exit 1; }
done
stage "build"
run_tests build
stage "tests"
run_window_tests build
# Every benchmark once in smoke mode (small sizes, one short run): a broken benchmark fails CI; its
# figures are printed, never judged here.
for bench in download-bench http-server-bench install-bench tovhost-bench refusal-flood-bench; do
  echo "== bench/$bench.sh (smoke)"
  BENCH_SMOKE=1 DURATION=1s bash "bench/$bench.sh" build
done
echo "== bench/json-memory-bench.sh (smoke: 1 MiB documents)"
bash bench/json-memory-bench.sh build 1
echo "== bench/manifest-memory-bench.sh (smoke)"
BENCH_SMOKE=1 bash bench/manifest-memory-bench.sh build
stage "window tests and benchmarks"
# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer: any report fails its test.
san="-fsanitize=address,undefined -fno-sanitize-recover=all -O1 -fno-omit-frame-pointer"
# The benchmarks ran above; they are not built again here.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug "${cache[@]}" "${g1[@]}" -DTOV_SKIP=bench \
  "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_C_FLAGS=$san" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
cmake --build build-sanitize -j"$jobs"
stage "sanitizer build"
run_tests build-sanitize
run_window_tests build-sanitize
stage "sanitizer tests"
# What runs threads, under ThreadSanitizer (only what it needs is built): threads and timers, the
# logger's group commit, the HTTP server, the downloads, the installer, the game library's download
# threads and their manager, the data files' shared connections, and the Tovhost.exe the end-to-end
# tests start. A data race fails its test; halt_on_error ends a started Tovhost.exe at its first
# one, which fails the test that started it.
# Left out: the allocation-failure crash report (the sanitizer's allocator ends the process instead).
tsan="-fsanitize=thread -O1 -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug "${cache[@]}" "${g1[@]}" "-DCMAKE_CXX_FLAGS=$tsan" \
  "-DCMAKE_C_FLAGS=$tsan" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j"$jobs" --target platformlib_tests debuglib_tests httpserverlib_tests networklib_tests \
  manifestdownloaderlib_tests tovexe_library_tests tovexe_process_tests
threaded='OThreadTest|OPeriodicTimerTest|OLoggerTest|OSystemReportTest|OHttpRequestStreamTest|OHttpServerTest'
threaded+='|OSocketTest|OSocketStreamTest|ODownload|OFileDownload|OHttpStream|OCurlTransfer|FileInstallerTest'
threaded+='|ManifestDownloadTest|InstallerCacheTest|DownloadTest|UninstallTest|LaunchTest|GameLibraryEndToEnd|InstallTest'
threaded+='|DatabaseTest'
# Under ThreadSanitizer a test computes several times longer, and the server tests' fixed bounds
# (a whole request within 10 s) do not stretch with it: one test per compile job.
TSAN_OPTIONS=halt_on_error=1 test_jobs=$jobs run_tests build-tsan -R "^($threaded)\." -E '^OSystemReportTest\.FailedAllocationGivesItsSize$'
stage "ThreadSanitizer build and tests"
# Every fuzz target for 30 s on its seed corpus; a finding fails the run and prints its input.
FUZZ_JOBS=$jobs FUZZ_PARALLEL=$((jobs < 3 ? jobs : 3)) bash bench/fuzz.sh 30
stage "fuzzing"
