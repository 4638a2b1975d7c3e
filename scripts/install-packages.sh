#!/usr/bin/env bash
# Installs the Debian packages that are missing (apt-get, as root or through sudo).
#   scripts/install-packages.sh          what the build of the programs needs
#   scripts/install-packages.sh --tests  that, and what the tests, sanitizers, benchmarks and fuzzing need
set -euo pipefail
# gtest is in the first list: configuring the build tree looks for it.
packages=(cmake g++ make pkg-config ccache libsqlite3-dev zlib1g-dev libminizip-dev libjsoncpp-dev libre2-dev
  libcurl4-openssl-dev libssl-dev libsystemd-dev libx11-dev libgtest-dev libgmock-dev xdg-utils openssl)
if [ "${1:-}" = "--tests" ]; then
  # faketime: the play tests move the wall clock of the service they start.
  # zip and unzip: archives are compared with what they make of them.
  packages+=(python3 chromium-headless-shell curl clang libclang-rt-14-dev xvfb xauth nginx aria2 wrk faketime zip unzip)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
