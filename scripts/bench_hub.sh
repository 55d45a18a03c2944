#!/usr/bin/env bash
# Hub throughput: realistic payloads (2 applications each) from 1,000 distinct
# servers, posted by fleet-load over 64 HTTP/1.1 connections once the proxy
# knows every server, so each application field is decoded and merged on the
# hub thread. Prints merged payloads per second (from the client's rate and
# from the proxy's "incoming-measurements" lines) against the one-core bound
# 1/(t_decode + t_merge) of BM_DecodePayload and BM_MergeAggregate on the
# same field (run before and after the load run; the faster gives the bound).
#   scripts/bench_hub.sh [seconds=30]
source "$(dirname "$0")/bench_lib.sh"
SECONDS_RUN=${1:-30}
SERVERS=1000
APPS=2

bench_build
"$FLEET" --apps "$APPS" --write-field "$WORK/field.b64"

# The machine's speed drifts, so the benchmarks run before and after the
# load run and the faster result gives the bound (the stricter comparison).
run_bench() {
  QUARVEL_BENCH_PAYLOAD="$WORK/field.b64" "$QBENCH" \
    --benchmark_filter='^BM_(DecodePayload|MergeAggregate|ProcessMeasurementsTask)$' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json \
    >"$WORK/bench-$1.json" 2>"$WORK/bench-$1.err"
}
echo "== benchmarks before the run ($(load_note))"
run_bench before
start_standin
start_proxy
echo "== announcing ${SERVERS} servers"
announce_fleet 5 --servers "$SERVERS" --apps "$APPS"

echo "== sustained run, ${SECONDS_RUN} s ($(load_note))"
before=$(grep -c 'incoming-measurements application=' "$WORK/proxy.log" || true)
line=$("$FLEET" --url "https://127.0.0.1:$PROXY_PORT" --servers "$SERVERS" \
  --apps "$APPS" --connections 64 --seconds "$SECONDS_RUN")
after=$(grep -c 'incoming-measurements application=' "$WORK/proxy.log" || true)
echo "  $line"
kill "$PROXY_PID" 2>/dev/null || true
wait "$PROXY_PID" 2>/dev/null || true
echo "== benchmarks after the run ($(load_note))"
run_bench after
read -r t_decode t_merge t_task field_bytes < <(python3 - "$WORK"/bench-before.json "$WORK"/bench-after.json <<'PY'
import json, sys
def times(path):
    runs = {b["run_name"]: b["real_time"] for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
    return runs["BM_DecodePayload"], runs["BM_MergeAggregate"], runs["BM_ProcessMeasurementsTask"]
sets = [times(p) for p in sys.argv[1:]]
for name, (d, m, t) in zip(("before", "after"), sets):
    print(f"  {name}: decode {d:.3f} ms, merge {m:.3f} ms, whole hub task {t:.3f} ms", file=sys.stderr)
d, m, t = min(sets, key=lambda x: x[0] + x[1])
field = json.load(open(sys.argv[1]))["benchmarks"][0]["field_bytes"]
print(f"{d:.3f} {m:.3f} {t:.3f} {int(field)}")  # milliseconds
PY
)
bound=$(python3 -c "print(round(1000/($t_decode+$t_merge), 1))")
echo "field ${field_bytes} bytes: decode ${t_decode} ms + merge ${t_merge} ms -> bound ${bound} payloads/s"
echo "whole hub task (with freeing, log line, server record): ${t_task} ms -> $(python3 -c "print(round(1000/$t_task, 1))")/s"
python3 - "$line" "$before" "$after" "$bound" "$APPS" <<'PY'
import re, sys
line, before, after, bound, apps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
f = dict(re.findall(r"(\w+)=([\d.]+)", line))
seconds = float(f["seconds"])
client = float(f["ok"]) * apps / seconds
logged = (after - before) / seconds
print(f"merged payloads/s: {client:.1f} (client: requests x {apps} applications), "
      f"{logged:.1f} (hub log lines)")
print(f"one-core bound:    {bound:.1f}/s -> {100 * min(client, logged) / bound:.0f}% of the bound (goal 70%)")
PY
echo "($(load_note))"
