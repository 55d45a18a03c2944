#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (installing it when missing) and
# runs one of them. Usage:
#   scripts/fuzz.sh [json_reader_fuzz|decode_payload_fuzz] [seconds, default 300]
# Findings and the growing corpus go under var/fuzz/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-json_reader_fuzz}
seconds=${2:-300}

# Debian 12's default clang (14) cannot compile libstdc++ 12's <expected>.
mkdir -p var
echo "Setting up (packages and the main build; output in var/setup.log)..." >&2
EXTRA_PACKAGES="clang-16 libclang-rt-16-dev" scripts/setup.sh >var/setup.log 2>&1 ||
  { tail -n 40 var/setup.log >&2; exit 1; }

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_FUZZ=ON
fi
cmake --build build-fuzz --target "$target"
mkdir -p "var/fuzz/$target/corpus"
cd "var/fuzz/$target"
exec ../../../build-fuzz/fuzz/"$target" -max_total_time="$seconds" corpus
