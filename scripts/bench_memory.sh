#!/usr/bin/env bash
# Memory: 10,000 distinct servers x 2 applications (realistic payloads and
# full daemon metadata). fleet-load posts one envelope per server in rounds
# until every reply carries the server's cached config: the first round goes
# to the backend unmerged (new servers), the last one is merged by the hub,
# which keeps each server's metadata record until the tick. The script then
# waits for the next tick and its submissions and prints the proxy's peak RSS
# (VmHWM) and its RSS after each phase, beside the bytes the hub retains for
# those servers' metadata (BM_RetainServerMetadata).
#   scripts/bench_memory.sh
source "$(dirname "$0")/bench_lib.sh"
SERVERS=10000
APPS=2

bench_build
echo "== retained server metadata ($(load_note))"
"$QBENCH" --benchmark_filter='^BM_RetainServerMetadata' \
  --benchmark_format=json >"$WORK/bench.json" 2>"$WORK/bench.err"
python3 - "$WORK/bench.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(f"{int(b['servers'])} servers: {b['bytes_retained'] / 2**20:.1f} MiB retained, "
      f"{b['bytes_per_server']:.0f} bytes per server (metadata JSON {b['json_bytes_per_server']:.0f} bytes)")
PY

mib() { echo "$(( $(vm_status "$PROXY_PID" "$1") >> 20 )) MiB"; }
start_standin
start_proxy
echo "== proxy started: VmRSS $(mib VmRSS)"
# RSS every 2 s, to show where the peak falls.
( while kill -0 "$PROXY_PID" 2>/dev/null; do
    echo "$(date +%T) $(( $(vm_status "$PROXY_PID" VmRSS 2>/dev/null || echo 0) >> 20 ))"
    sleep 2
  done ) >"$WORK/rss.log" 2>/dev/null &
BENCH_PIDS+=($!)
echo "== ${SERVERS} servers post in rounds ($(load_note))"
announce_fleet 6 --servers "$SERVERS" --apps "$APPS"
echo "  VmRSS after the merged round $(mib VmRSS), VmHWM so far $(mib VmHWM)"
ticks=$(grep -c 'submit-aggregations' "$WORK/proxy.log" || true)
for _ in $(seq 90); do
  [ "$(grep -c 'submit-aggregations' "$WORK/proxy.log" || true)" -gt "$ticks" ] && break
  sleep 1
done
sleep 10
grep 'submit-aggregations' "$WORK/proxy.log" | sed 's/^/  /'
echo "  RSS samples (time MiB), every 10th:"
awk 'NR % 10 == 1' "$WORK/rss.log" | tr '\n' ';' | sed 's/;/; /g; s/^/  /'; echo
echo "== proxy VmHWM (peak RSS) $(mib VmHWM), VmRSS after the tick $(mib VmRSS) ($(load_note))"
# How much of that the heap still uses, and how much malloc holds free.
if command -v gdb >/dev/null; then
  gdb -batch -p "$PROXY_PID" -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
  sleep 1
  awk '/^Total \(incl. mmap\):/ {t = 1} t && /system bytes/ {s = $4} t && /in use bytes/ {u = $5}
       END {if (s) printf "  malloc: %d MiB in use of %d MiB taken from the system\n", u / 1048576, s / 1048576}' \
    "$WORK/proxy.log"
fi
