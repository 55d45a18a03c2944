#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# SANITIZE=1 builds into build-asan with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan} BUILD_TYPE=Debug CMAKE_EXTRA_ARGS="-DQUARVEL_SANITIZE=ON"
fi
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/setup.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 300
