#!/usr/bin/env bash
# Installs the Debian packages, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh --tests
# TOV_TEST_JOBS caps the parallel compile, test and fuzz jobs (default: every core).
jobs=${TOV_TEST_JOBS:-$(nproc)}
# A compiler cache, where one is installed, keeps the objects of the four builds between runs.
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The window tests skip without a display: each runs again on a virtual display of its own,
# open to every local client (a game runs as another user, without our X cookie).
run_tests() {
  (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 600 &&
    for t in $(ctest -N -R 'OWindowTest|WindowForward' | sed -n 's/^ *Test *#[0-9]*: //p'); do
      xvfb-run -a -s "-ac" ctest --output-on-failure -R "^$t\$" --timeout 600 || exit 1
    done)
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}"
cmake --build build -j"$jobs"
run_tests build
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
# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer: any report fails its test.
san="-fsanitize=address,undefined -fno-sanitize-recover=all -O1 -fno-omit-frame-pointer"
# The benchmarks ran above; they are not built again here.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug "${cache[@]}" -DTOV_SKIP=bench "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_C_FLAGS=$san" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
cmake --build build-sanitize -j"$jobs"
run_tests build-sanitize
# What runs threads, under ThreadSanitizer (only what it needs is built): threads and timers, the
# logger's group commit, the HTTP server, the downloads, the installer, the game library's download
# threads and their manager, and the Tovhost.exe the end-to-end tests start. A data race fails its
# test; halt_on_error ends a started Tovhost.exe at its first one, which fails the test that started it.
# Left out: the allocation-failure crash report (the sanitizer's allocator ends the process instead).
tsan="-fsanitize=thread -O1 -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug "${cache[@]}" "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_C_FLAGS=$tsan" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j"$jobs" --target platformlib_tests debuglib_tests httpserverlib_tests networklib_tests \
  manifestdownloaderlib_tests tovexe_library_tests
threaded='OThreadTest|OPeriodicTimerTest|OLoggerTest|OSystemReportTest|OHttpRequestStreamTest|OHttpServerTest'
threaded+='|OSocketTest|OSocketStreamTest|ODownload|OFileDownload|OHttpStream|OCurlTransfer|FileInstallerTest'
threaded+='|ManifestDownloadTest|InstallerCacheTest|DownloadTest|UninstallTest|LaunchTest|GameLibraryEndToEnd|InstallTest'
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" --timeout 600 \
  -R "^($threaded)\." -E '^OSystemReportTest\.FailedAllocationGivesItsSize$')
# Every fuzz target for 30 s on its seed corpus; a finding fails the run and prints its input.
FUZZ_JOBS=$jobs FUZZ_PARALLEL=$((jobs < 3 ? jobs : 3)) bash bench/fuzz.sh 30
