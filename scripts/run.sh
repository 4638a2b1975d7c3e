#!/usr/bin/env bash
# Installs the Debian packages the build needs, builds the programs (not the tests) and runs Quarn
# in the foreground on an embedded data root. TOV_TEST_JOBS caps the parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
cache=()
command -v ccache >/dev/null && cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}" >/dev/null
cmake --build build -j"${TOV_TEST_JOBS:-$(nproc)}" --target Tovhost.exe TovLauncher.exe TovWatcher.exe
export TOV_ROOT="$PWD/run-root"
mkdir -p "$TOV_ROOT/etc"
# The device id is derived from the machine id.
[ -f "$TOV_ROOT/etc/machine-id" ] || cp /etc/machine-id "$TOV_ROOT/etc/machine-id" 2>/dev/null || true
exec build/bin/Tovhost.exe -service.runasadmin=true
