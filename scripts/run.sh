#!/usr/bin/env bash
# Builds if needed and runs the proxy on 127.0.0.1:8137 with its own
# certificate under ./var. Extra arguments go to the proxy.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
mkdir -p var
exec build/quarvel-proxy -cert var/proxy.crt -private-key var/proxy.key -hostname localhost \
  -dryrun -debug "$@"
