#!/usr/bin/env bash
# Installs what is missing, builds, starts the stand-in backend
# (tools/standin_backend.py, HTTPS on a free loopback port) and runs the proxy
# on 127.0.0.1:8137 with its own certificate under ./var, delivering to the
# stand-in. What the proxy delivers is recorded, envelopes decoded, in
# var/standin-requests.jsonl. Extra arguments go to the proxy, e.g.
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

rm -f var/standin.ready
python3 tools/standin_backend.py --ready-file var/standin.ready \
  --record var/standin-requests.jsonl >var/standin.log 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -f var/standin.ready ] && break
  kill -0 "$standin" 2>/dev/null || { cat var/standin.log >&2; exit 1; }
  sleep 0.1
done
[ -f var/standin.ready ] || { echo "The stand-in backend did not start" >&2; exit 1; }
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' var/standin.ready)

echo "Stand-in backend: https://127.0.0.1:$port (requests it receives: var/standin-requests.jsonl)" >&2
echo "Serving https://127.0.0.1:8137 (certificate var/proxy.crt); Ctrl-C stops." >&2
build/quarvel-proxy -cert var/proxy.crt -private-key var/proxy.key -hostname localhost \
  -listen 127.0.0.1:8137 -server "https://127.0.0.1:$port" -insecure -debug "$@"
