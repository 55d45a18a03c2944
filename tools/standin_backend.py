#!/usr/bin/env python3
"""A stand-in for the ingest backend: a real HTTPS server on loopback.

It answers every backend route, records each request it receives (headers in
arrival order, body, and multipart envelopes decoded into readable JSON), and
can be told per route what to answer:

  POST /_standin/behave   {"path": "/api/crash", "status": 500, "body": "...",
                           "content_type": "application/json", "delay": 1.5,
                           "gzip": true,
                           "close": "before_reply" | "silent" | "mid_body" | "after_reply",
                           "times": 2}
      queues a behaviour for `path` ("*" for every route). A behaviour with
      "times" is used that many times, then the next one (or the default).
  GET  /_standin/requests  recorded requests as a JSON list (?path= filters)
  POST /_standin/reset     forgets recorded requests and behaviours

Start: standin_backend.py [--port 0] [--cert F --key F] [--ready-file F]
       [--record F] [--config FILE_WITH_A_JSON_LIST_OF_BEHAVIOURS] [--sink | --light]
--light (for load runs) keeps no requests and reads of an envelope only the
metadata and the field names, which is all the default replies need.
Without --cert/--key a self-signed certificate for localhost and 127.0.0.1
is made with the openssl command in a temporary folder. When listening, it
prints "LISTENING <port>" on stdout and writes {"port": N, "cert": path} to
--ready-file.
"""

import argparse
import base64
import gzip
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROUTES = {
    "/api/performance/proxy",
    "/api/profile/create/multipart",
    "/api/profile/create",
    "/api/crash",
    "/api/daemon-partner-claims",
    "/api/config",
}


class State:
    def __init__(self, record_file, sink=False):
        self.sink = sink
        self.lock = threading.Lock()
        self.requests = []
        self.behaviours = {}  # path -> list of behaviour dicts
        self.record_file = record_file
        self.seq = 0

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.requests.append(entry)
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def add_behaviour(self, b):
        with self.lock:
            self.behaviours.setdefault(b.get("path", "*"), []).append(dict(b))

    def next_behaviour(self, path):
        with self.lock:
            for key in (path, "*"):
                queue = self.behaviours.get(key)
                if queue:
                    b = queue[0]
                    if "times" in b:
                        b["times"] -= 1
                        if b["times"] <= 0:
                            queue.pop(0)
                    return b
        return None

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.behaviours.clear()


def decode_field(raw):
    """An application field: base64 of gzip of JSON, or raw text."""
    text = raw.decode("utf-8", "replace")
    try:
        data = gzip.decompress(base64.b64decode(raw.replace(b"\r", b"").replace(b"\n", b""),
                                                validate=True))
        try:
            return {"encoding": "base64+gzip", "json": json.loads(data)}
        except ValueError:
            return {"encoding": "base64+gzip", "text": data.decode("utf-8", "replace")}
    except (ValueError, OSError, EOFError, zlib.error):
        try:
            return {"encoding": "raw", "json": json.loads(text)}
        except ValueError:
            return {"encoding": "raw", "text": text}


def decode_envelope(content_type, body):
    if not content_type or not content_type.startswith("multipart/form-data"):
        return None
    msg = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        return {"error": "not a multipart body"}
    out = {"metadata": None, "fields": {}, "order": []}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        out["order"].append(name)
        if name == "metadata":
            try:
                out["metadata"] = json.loads(payload)
            except ValueError:
                out["metadata"] = payload.decode("utf-8", "replace")
        else:
            out["fields"][name] = decode_field(payload)
    return out


def scan_envelope(content_type, body):
    """The metadata and field names of an envelope, without reading the fields."""
    if not content_type or "boundary=" not in content_type:
        return None
    boundary = content_type.split("boundary=", 1)[1].split(";")[0].strip().strip('"')
    out = {"metadata": None, "fields": {}}
    for part in body.split(b"--" + boundary.encode())[1:]:
        head, _, payload = part.partition(b"\r\n\r\n")
        m = re.search(rb'name="([^"]*)"', head)
        if not m:
            continue
        name = m.group(1).decode("utf-8", "replace")
        if name == "metadata":
            try:
                out["metadata"] = json.loads(payload.rsplit(b"\r\n", 1)[0])
            except ValueError:
                pass
        else:
            out["fields"][name] = None
    return out


def default_reply(path, decoded):
    """What the backend answers when told nothing else."""
    if path == "/api/performance/proxy":
        servers, apps = set(), []
        if decoded and isinstance(decoded.get("metadata"), dict):
            md = decoded["metadata"]
            if isinstance(md.get("upstream_servers"), dict):
                servers.update(md["upstream_servers"].keys())
            if isinstance(md.get("server"), str):
                servers.add(md["server"])
            apps = list(decoded["fields"].keys())
        config = {app: {"traces_batch": 100} for app in apps}
        body = {name: {"ok": True, "rateLimit": 0, "config": config,
                       "lowest_maintained_php_version": "7.4", "submit_interval": 60}
                for name in sorted(servers)}
        return 200, "application/json", json.dumps(body)
    if path == "/api/config":
        return 200, "application/json", json.dumps(
            {"ok": True, "rateLimit": 0, "config": {}, "submit_interval": 60})
    if path in ROUTES:
        return 200, "application/json", "{}"
    return 404, "text/plain", "not a backend route\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-backend"

    def log_message(self, fmt, *args):  # keep stderr for real problems
        if self.server.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, content_type, body, gzip_it=False):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if gzip_it:
            data = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _control(self, url, body):
        state = self.server.state
        if url.path == "/_standin/requests":
            q = parse_qs(url.query)
            with state.lock:
                items = [r for r in state.requests
                         if "path" not in q or r["path"] == q["path"][0]]
            return self._send(200, "application/json", json.dumps(items))
        if url.path == "/_standin/reset":
            state.reset()
            return self._send(200, "application/json", "{}")
        if url.path == "/_standin/behave":
            wanted = json.loads(body or b"{}")
            for b in wanted if isinstance(wanted, list) else [wanted]:
                state.add_behaviour(b)
            return self._send(200, "application/json", "{}")
        return self._send(404, "text/plain", "unknown control route\n")

    def _handle(self):
        # A target such as "//api/crash" is a path, not a network location.
        url = urlsplit("http://standin" + self.path)
        body = self._read_body()
        if url.path.startswith("/_standin/"):
            return self._control(url, body)
        content_type = self.headers.get("Content-Type")
        if self.server.light:
            return self._reply(url, scan_envelope(content_type, body))
        entry = {
            "time": time.time(),
            "peer": "%s:%d" % self.client_address[:2],
            "method": self.command,
            "path": url.path,
            # As sent: the request line keeps a leading "//" that self.path folds.
            "target": self.requestline.split(" ")[1] if " " in self.requestline else self.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
        }
        decoded = None
        if not self.server.state.sink:
            try:
                entry["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                entry["body_base64"] = base64.b64encode(body).decode()
            try:
                decoded = decode_envelope(content_type, body)
            except Exception as e:  # a stand-in shows what it got, whatever it is
                decoded = {"error": str(e)}
        if decoded is not None:
            entry["decoded"] = decoded
        self.server.state.record(entry)
        return self._reply(url, decoded)

    def _reply(self, url, decoded):
        b = self.server.state.next_behaviour(url.path) or {}
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        if b.get("close") == "silent":
            # Keep the connection open and never answer.
            time.sleep(float(b.get("silent_for", 3600)))
            self.close_connection = True
            return
        if b.get("close") == "before_reply":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            self.connection.close()
            return
        status, ctype, reply = default_reply(url.path, decoded)
        if "status" in b:
            status = int(b["status"])
        if "content_type" in b:
            ctype = b["content_type"]
        if "body" in b:
            reply = b["body"]
        gz = bool(b.get("gzip")) and "gzip" in self.headers.get("Accept-Encoding", "")
        if b.get("close") == "mid_body":
            # Promise more body than is sent, then hang up.
            data = reply.encode() if isinstance(reply, str) else reply
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data) + 100))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        self._send(status, ctype, reply, gzip_it=gz)
        if b.get("close") == "after_reply":
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # many callers at once must not wait in SYN queues

    def __init__(self, addr, ctx, state, verbose, light=False):
        super().__init__(addr, Handler)
        self.ctx, self.state, self.verbose, self.light = ctx, state, verbose, light

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never completes it cannot block the accept loop.
        request.settimeout(30)
        # Replies are written in pieces; without this, Nagle's algorithm and
        # the client's delayed ACK add ~40 ms to fresh connections.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        tls.settimeout(None)
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def make_certificate(folder):
    cert, key = os.path.join(folder, "backend.crt"), os.path.join(folder, "backend.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "30", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser(description="Stand-in ingest backend (HTTPS, loopback)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--ready-file")
    ap.add_argument("--record", help="append every request as a JSON line to this file")
    ap.add_argument("--config", help="JSON file with a list of behaviours to start with")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--sink", action="store_true",
                    help="keep only the length of each body, neither text nor decoded form "
                         "(for timing large relays)")
    ap.add_argument("--light", action="store_true",
                    help="keep no requests, read only envelope metadata (load runs)")
    args = ap.parse_args()

    tmp = None
    cert, key = args.cert, args.key
    if not cert or not key:
        tmp = tempfile.TemporaryDirectory(prefix="standin-")
        cert, key = make_certificate(tmp.name)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    state = State(args.record, args.sink)
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            for b in json.load(f):
                state.add_behaviour(b)
    server = Server((args.host, args.port), ctx, state, args.verbose, args.light)
    port = server.server_address[1]
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"port": port, "cert": cert}, f)
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print("LISTENING %d" % port, flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if tmp:
            tmp.cleanup()


if __name__ == "__main__":
    main()
