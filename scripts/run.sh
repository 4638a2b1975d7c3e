#!/usr/bin/env bash
# Installs the Debian packages the build needs, builds the programs (not the tests) and runs Quarn
# in the foreground on an embedded data root. TOV_TEST_JOBS caps the parallel compile jobs.
#   scripts/run.sh --build-only   builds the programs and stops
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
source scripts/build-settings.sh
# Every program the README runs from build/bin: tovsc too, which installing a service needs beside them.
programs=(Tovhost.exe TovLauncher.exe TovWatcher.exe tovsc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}" "${g1[@]}" >/dev/null
cmake --build build -j"${TOV_TEST_JOBS:-$(nproc)}" --target "${programs[@]}"
[ "${1:-}" = "--build-only" ] && exit 0
export TOV_ROOT="$PWD/run-root"
mkdir -p "$TOV_ROOT/etc"
# The device id is derived from the machine id.
[ -f "$TOV_ROOT/etc/machine-id" ] || cp /etc/machine-id "$TOV_ROOT/etc/machine-id" 2>/dev/null || true
exec build/bin/Tovhost.exe -service.runasadmin=true
