#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, then
# configures and builds. Safe to run again: apt and cmake skip what is done.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libcurl4-openssl-dev
  libsimdjson-dev zlib1g-dev libdeflate-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl nghttp2-client tinyproxy openssl python3 procps
)
# Scripts needing more (the fuzz build's clang) name them here.
read -r -a extra <<<"${EXTRA_PACKAGES:-}"
PACKAGES+=("${extra[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-}
fi
cmake --build "$BUILD_DIR"
