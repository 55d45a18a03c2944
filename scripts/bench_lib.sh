# Shared by the bench_*.sh scripts (sourced): builds what they run, starts the
# stand-in backend and the proxy on free loopback ports under a scratch
# folder, and stops every process it started when the script exits.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD_DIR=${BUILD_DIR:-build}
FLEET=$BUILD_DIR/tools/fleet-load
QBENCH=$BUILD_DIR/bench/quarvel-bench
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench.XXXXXX")
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap bench_cleanup EXIT

bench_build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j2 quarvel-proxy fleet-load quarvel-bench >"$WORK/build.log" 2>&1 ||
    { tail -n 30 "$WORK/build.log" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

load_note() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }

# Waits until an HTTPS server answers on port $1 (any status), up to 15 s.
wait_https() {
  for _ in $(seq 150); do
    curl -sk -o /dev/null "https://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# The stand-in backend in light mode (keeps nothing): sets STANDIN_PORT.
start_standin() {
  python3 tools/standin_backend.py --light --ready-file "$WORK/standin.ready" \
    >"$WORK/standin.log" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do [ -f "$WORK/standin.ready" ] && break; sleep 0.1; done
  STANDIN_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' \
    "$WORK/standin.ready")
}

# The proxy on a free port, its certificate under $WORK, its log in
# $WORK/proxy.log: sets PROXY_PORT and PROXY_PID.
start_proxy() {
  PROXY_PORT=$(free_port)
  "$BUILD_DIR/quarvel-proxy" -cert "$WORK/proxy.crt" -private-key "$WORK/proxy.key" \
    -hostname localhost -listen "127.0.0.1:$PROXY_PORT" \
    -server "https://127.0.0.1:$STANDIN_PORT" -insecure "$@" >"$WORK/proxy.log" 2>&1 &
  PROXY_PID=$!
  BENCH_PIDS+=("$PROXY_PID")
  wait_https "$PROXY_PORT"
}

# Posts rounds of one envelope per server until every reply carries the
# server's cached configuration (the proxy knows the whole fleet), at most
# $1 rounds; the remaining arguments go to fleet-load.
announce_fleet() {
  local rounds=$1 servers line
  shift
  servers=$(printf '%s\n' "$@" | awk 'prev=="--servers"{print} {prev=$0}')
  for _ in $(seq "$rounds"); do
    line=$("$FLEET" --url "https://127.0.0.1:$PROXY_PORT" "$@" \
      --requests "$servers" 2>/dev/null) || true
    echo "  announce: $line" >&2
    if [[ "$line" == *" cached=$servers "* ]]; then return 0; fi
    sleep 2
  done
  echo "the proxy did not learn every server's configuration" >&2
  return 1
}

vm_status() { grep -E "^$2:" "/proc/$1/status" | awk '{print $2 * 1024}'; }
