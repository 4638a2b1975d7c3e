#!/usr/bin/env bash
# Installs the Debian packages, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake g++ make pkg-config libsqlite3-dev zlib1g-dev libminizip-dev libjsoncpp-dev libre2-dev
  libcurl4-openssl-dev libssl-dev libsystemd-dev libx11-dev libgtest-dev libgmock-dev xdg-utils python3 openssl
  chromium-headless-shell curl clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cd build
ctest --output-on-failure -j"$jobs" --timeout 600
cd ..
# Every fuzz target for 30 s on its seed corpus; a finding fails the run and prints its input.
FUZZ_PARALLEL=3 bash bench/fuzz.sh 30
