#!/usr/bin/env bash
# Installs what is missing, builds, and runs the proxy on 127.0.0.1:8137 with
# its own certificate under ./var (created on first start), in dry-run mode:
# nothing is sent to the backend. Extra arguments go to the proxy, e.g.
#   scripts/run.sh -listen 127.0.0.1:9443
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var
echo "Setting up (packages and build; output in var/setup.log)..." >&2
if ! scripts/setup.sh >var/setup.log 2>&1; then
  tail -n 40 var/setup.log >&2
  echo "Set-up failed; the whole output is in var/setup.log" >&2
  exit 1
fi
echo "Serving https://127.0.0.1:8137 (certificate var/proxy.crt); Ctrl-C stops." >&2
exec build/quarvel-proxy -cert var/proxy.crt -private-key var/proxy.key -hostname localhost \
  -listen 127.0.0.1:8137 -dryrun -debug "$@"
