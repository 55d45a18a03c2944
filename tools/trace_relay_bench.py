#!/usr/bin/env python3
"""Measures what the proxy adds to relaying multipart trace bodies.

Starts the stand-in backend (keeping only body lengths) and the proxy (forward mode, build/quarvel-proxy)
on loopback, then for each body size:
  - posts the same multipart body with curl directly to the stand-in and
    through the proxy, alternating, and reports the median and 90th
    percentile of curl's total time for both and the median difference;
  - holds several bodies in flight at once (the stand-in delays its reply)
    and reports the proxy's resident memory growth per in-flight body.

  tools/trace_relay_bench.py [--build build] [--runs 15] [--sizes 1,10]
                             [--inflight 8]
Sizes are in MiB. Run from the project root after building quarvel-proxy.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

UA = "Quarvel Profiler Daemon (Go) 1.5.0"
ROUTE = "/api/profile/create/multipart"
BOUNDARY = "benchboundary0123456789"
KEY = "qvBenchApplicationKey0000000000000"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def body_of(mib):
    meta = json.dumps({"apps": [{"apiKey": KEY, "traces": 100}], "env": "prod",
                       "server": "bench-1"})
    # Field bytes look like a daemon's base64 text.
    chunk = (b"H4sIAAAAAAAA/+y9B2AcSZYlJi9tynt/SvVK1+B0i1" * 64)[:4096]
    field = (chunk * ((mib << 20) // len(chunk) + 1))[: mib << 20]
    return (b"--" + BOUNDARY.encode() + b"\r\n"
            b'Content-Disposition: form-data; name="metadata"\r\n\r\n' + meta.encode() +
            b"\r\n--" + BOUNDARY.encode() + b"\r\n"
            b'Content-Disposition: form-data; name="' + KEY.encode() + b'"\r\n\r\n' + field +
            b"\r\n--" + BOUNDARY.encode() + b"--\r\n")


def post_time(url, path):
    out = subprocess.run(
        ["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
         "-H", "Content-Type: multipart/form-data; boundary=" + BOUNDARY,
         "-H", "User-Agent: " + UA, "-H", "Expect:", "--data-binary", "@" + path,
         url + ROUTE], capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "200":
        raise SystemExit("unexpected status %s from %s" % (out[0], url))
    return float(out[1])


def control(port, route, payload):
    subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-X", "POST", "--data", payload,
                    "https://127.0.0.1:%d/_standin/%s" % (port, route)], check=True)


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--sizes", default="1,10")
    ap.add_argument("--inflight", type=int, default=8)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="trace-relay-bench-")
    print("logs in", tmp)
    ready = os.path.join(tmp, "standin.ready")
    standin = subprocess.Popen([sys.executable, "tools/standin_backend.py", "--ready-file", ready,
                                "--sink"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxies = []
    try:
        for _ in range(100):
            if os.path.exists(ready):
                break
            time.sleep(0.1)
        sport = json.load(open(ready))["port"]
        direct = "https://127.0.0.1:%d" % sport

        def start_proxy(name):
            pport = free_port()
            p = subprocess.Popen(
                [os.path.join(args.build, "quarvel-proxy"), "-cert", os.path.join(tmp, "p.crt"),
                 "-private-key", os.path.join(tmp, "p.key"), "-hostname", "bench",
                 "-listen", "127.0.0.1:%d" % pport, "-server", direct, "-insecure", "-debug"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, name + ".log"), "w"))
            proxies.append(p)
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", pport), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.1)
            return p, "https://127.0.0.1:%d" % pport

        print("size  direct median/p90  proxied median/p90  added median   "
              "in-flight RSS growth per body")
        for mib in (int(s) for s in args.sizes.split(",")):
            path = os.path.join(tmp, "body-%d" % mib)
            with open(path, "wb") as f:
                f.write(body_of(mib))

            # Bodies held in flight by a fresh proxy: the stand-in answers
            # each after 3 s, while the proxy's resident size is sampled.
            proxy, proxied = start_proxy("proxy-%d" % mib)
            control(sport, "behave", json.dumps(
                {"path": ROUTE, "delay": 3, "times": args.inflight}))
            base = rss_kib(proxy.pid, "VmRSS")
            peak = [base]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_kib(proxy.pid, "VmRSS"))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            posts = [threading.Thread(target=post_time, args=(proxied, path))
                     for _ in range(args.inflight)]
            for t in posts:
                t.start()
            for t in posts:
                t.join()
            stop.set()
            sampler.join()
            control(sport, "reset", "{}")
            per_body = (peak[0] - base) / args.inflight / 1024

            d, p = [], []
            post_time(proxied, path)  # warm the proxy's backend connection
            for _ in range(args.runs):
                d.append(post_time(direct, path))
                p.append(post_time(proxied, path))
            control(sport, "reset", "{}")

            def q90(xs):
                return sorted(xs)[int(0.9 * (len(xs) - 1))]

            print("%2d MiB  %6.1f / %6.1f ms    %6.1f / %6.1f ms    %+6.1f ms      "
                  "%.1f MiB (%d in flight, RSS %d -> %d KiB)" %
                  (mib, 1000 * statistics.median(d), 1000 * q90(d),
                   1000 * statistics.median(p), 1000 * q90(p),
                   1000 * (statistics.median(p) - statistics.median(d)), per_body,
                   args.inflight, base, peak[0]))
    finally:
        for proxy in proxies:
            proxy.send_signal(signal.SIGTERM)
            try:
                proxy.wait(15)
            except subprocess.TimeoutExpired:
                proxy.kill()
        standin.terminate()
        standin.wait()


if __name__ == "__main__":
    main()
