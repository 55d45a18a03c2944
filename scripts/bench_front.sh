#!/usr/bin/env bash
# Front: the proxy's measurements route against nginx (Debian nginx-light) on
# the same machine, both on loopback with TLS and the proxy's certificate,
# driven by the same client (h2load, 64 connections, one stream each) over
# HTTP/1.1 keep-alive and HTTP/2. The body is a small envelope (one
# application, a two-operation aggregate, the routing part of the metadata)
# from a server the proxy already knows, so each request is answered with the
# server's cached configuration and its field is decoded and merged by the
# hub; nginx answers the same POST with that same reply text.
#   scripts/bench_front.sh [seconds per run=5] [rounds=3]
source "$(dirname "$0")/bench_lib.sh"
SECONDS_RUN=${1:-5}
ROUNDS=${2:-3}

if ! command -v nginx >/dev/null || ! command -v h2load >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends nginx-light nghttp2-client
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

bench_build
start_standin
start_proxy
announce_fleet 10 --servers 1 --apps 1 --small
"$FLEET" --small --apps 1 --write-body "$WORK/body"
CONTENT_TYPE=$(cat "$WORK/body.type")
URL_PROXY="https://127.0.0.1:$PROXY_PORT/api/performance/multipart"
REPLY=$(curl -sk --data-binary @"$WORK/body" -H "Content-Type: $CONTENT_TYPE" "$URL_PROXY")
case "$REPLY" in *'"submit_interval":60'*) ;; *) echo "unexpected reply: $REPLY" >&2; exit 1 ;; esac
echo "body $(stat -c %s "$WORK/body") bytes, reply ${#REPLY} bytes"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/tmp" && chmod 777 "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/proxy.crt;
    ssl_certificate_key $WORK/proxy.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      default_type "application/json; charset=UTF-8";
      return 200 '${REPLY//\'/\\\'}';
    }
  }
}
CONF
"$NGINX" -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
BENCH_PIDS+=($!)
wait_https "$NGINX_PORT"

# Prints the request rate of one h2load run; fails unless every request got 2xx.
h2rate() {
  local out
  out=$(h2load -c 64 -D "$SECONDS_RUN" --warm-up-time 1 -d "$WORK/body" \
    -H "Content-Type: $CONTENT_TYPE" -H "User-Agent: Quarvel Daemon 1.17.0 (h2load)" "$@")
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
codes = re.search(r"status codes: (\d+) 2xx", out)
if not (rate and done and codes) or int(codes.group(1)) != int(done.group(1)) or int(done.group(1)) == 0:
    sys.exit("h2load run failed:\n" + out)
print(rate.group(1))
PY
}

echo "== front: ${SECONDS_RUN} s per run, 64 connections, nginx and proxy alternating," \
  "${ROUNDS} rounds, medians ($(load_note))"
for proto in h1 h2; do
  flag=()
  [ "$proto" = h1 ] && flag=(--h1)
  nginx_rates=() proxy_rates=()
  for _ in $(seq "$ROUNDS"); do
    nginx_rates+=("$(h2rate "${flag[@]}" "https://127.0.0.1:$NGINX_PORT/api/performance/multipart")")
    proxy_rates+=("$(h2rate "${flag[@]}" "$URL_PROXY")")
  done
  python3 - "$([ "$proto" = h1 ] && echo HTTP/1.1 || echo HTTP/2)" "${nginx_rates[*]}" \
    "${proxy_rates[*]}" <<'PY'
import statistics, sys
name, nginx, proxy = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
n, p = statistics.median(nginx), statistics.median(proxy)
runs = lambda xs: "/".join(f"{x:.0f}" for x in xs)
print(f"{name}: nginx {n:.0f} req/s ({runs(nginx)}), proxy {p:.0f} req/s ({runs(proxy)}), "
      f"ratio {p / n:.2f} (goal 0.5)")
PY
done
echo "($(load_note))"
