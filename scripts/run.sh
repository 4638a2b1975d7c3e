#!/usr/bin/env bash
# Builds the programs and runs Quarn in the foreground on an embedded data root.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
export TOV_ROOT="$PWD/run-root"
mkdir -p "$TOV_ROOT/etc"
# The device id is derived from the machine id.
[ -f "$TOV_ROOT/etc/machine-id" ] || cp /etc/machine-id "$TOV_ROOT/etc/machine-id" 2>/dev/null || true
if [ ! -x build/bin/Tovhost.exe ]; then
  echo "The service program is not built yet; only the libraries and their tests exist so far."
  exit 0
fi
exec build/bin/Tovhost.exe -service.runasadmin=true
