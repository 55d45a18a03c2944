#!/usr/bin/env bash
# Memory: 10,000 distinct servers x 2 applications. fleet-load first makes the
# proxy learn every server (each first payload goes to the backend unmerged),
# then every server posts once more within one minute (merged, its metadata
# record kept until the tick); the script waits for that minute's tick and
# submissions, then prints the proxy's peak RSS (VmHWM) beside the bytes the
# hub retains for those servers' metadata (BM_RetainServerMetadata).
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

start_standin
start_proxy
echo "== proxy started: VmRSS $(( $(vm_status "$PROXY_PID" VmRSS) >> 20 )) MiB"
echo "== announcing ${SERVERS} servers ($(load_note))"
announce_fleet 6 --servers "$SERVERS" --apps "$APPS"
echo "== every server posts once more ($(load_note))"
"$FLEET" --url "https://127.0.0.1:$PROXY_PORT" --servers "$SERVERS" \
  --apps "$APPS" --requests "$SERVERS" | sed 's/^/  /'
echo "  VmRSS now $(( $(vm_status "$PROXY_PID" VmRSS) >> 20 )) MiB"
# The tick after this minute, and its submissions to the stand-in.
ticks=$(grep -c 'submit-aggregations' "$WORK/proxy.log" || true)
for _ in $(seq 90); do
  [ "$(grep -c 'submit-aggregations' "$WORK/proxy.log" || true)" -gt "$ticks" ] && break
  sleep 1
done
sleep 10
grep 'submit-aggregations' "$WORK/proxy.log" | tail -n 2 | sed 's/^/  /'
echo "== proxy VmHWM (peak RSS) $(( $(vm_status "$PROXY_PID" VmHWM) >> 20 )) MiB," \
  "VmRSS after the tick $(( $(vm_status "$PROXY_PID" VmRSS) >> 20 )) MiB ($(load_note))"
