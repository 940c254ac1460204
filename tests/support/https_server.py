#!/usr/bin/env python3
"""A small HTTPS server on loopback for tests.

    https_server.py --cert server.pem --key server.key --routes routes.json --log requests.jsonl

Listens on 127.0.0.1 (port 0 unless --port is given) and prints "PORT <n>" on
standard output once it accepts connections. Make the certificates with
make_test_ca.sh. From C++ tests use tests/support/https_server.h, which does
all of this.

The routes file is read again for every request, so a test may replace it
(atomically) while the server runs. It maps a path (the query is ignored) to
an answer; every member is optional:

    {"/": {"status": 200,
           "headers": [["Content-Type", "text/plain"]],
           "body_hex": "68690a",            # the body, hex-encoded (binary-safe)
           "body_file": "/path/to/file",    # or: the body is this file's content
           "length": 10,                    # declared Content-Length; a larger
                                            #   one than the body makes a short body
                                            # "none": no Content-Length, the body
                                            #   ends when the connection closes
           "stall_before": 2.0,             # seconds of silence before the status line
           "stall_after_headers": 2.0,      # seconds of silence between headers and body
           "drip_bytes": 10,                # send the body in pieces of this size ...
           "drip_interval": 0.2,            # ... with this many seconds between them
           "endless": true}}                # send the body again and again until the
                                            #   client goes away (no Content-Length)

A path missing from the routes answers 404. Each request is appended to the
log file as one JSON line: {"method", "target", "headers": [[name, value]...]}.

--stall-handshake makes the server accept TCP connections and then say
nothing at all (no TLS handshake): a connection that never completes.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, options):
        super().__init__(address, handler)
        self.context = context
        self.options = options

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or silent client holds up nobody else.
        if self.options.stall_handshake:
            time.sleep(3600)
            return
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate, or went away
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.record()
        route = self.load_routes().get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body_hex": b"not found\n".hex()}
        self.answer(route)

    def record(self):
        entry = {"method": self.command, "target": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with LOG_LOCK, open(self.server.options.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def load_routes(self):
        try:
            with open(self.server.options.routes, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def answer(self, route):
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = bytes.fromhex(route.get("body_hex", ""))
        time.sleep(route.get("stall_before", 0))
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        endless = route.get("endless", False)
        length = "none" if endless else route.get("length", len(body))
        close = length == "none" or length != len(body)
        if length != "none":
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        time.sleep(route.get("stall_after_headers", 0))
        piece = route.get("drip_bytes", 0) or len(body) or 1
        interval = route.get("drip_interval", 0)
        if endless and body and not interval and piece == len(body):
            # An endless answer arrives as fast as it can: one small write
            # and flush per copy took seconds a megabyte on a loaded machine.
            body = body * max(1, 65536 // len(body))
            piece = len(body)
        while True:
            for offset in range(0, len(body), piece):
                if offset and interval:
                    time.sleep(interval)
                self.wfile.write(body[offset:offset + piece])
                self.wfile.flush()
            if not endless or not body:
                break
            if interval:
                time.sleep(interval)


def main():
    parser = argparse.ArgumentParser(description="HTTPS test server on loopback")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stall-handshake", action="store_true")
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = Server(("127.0.0.1", options.port), Handler, context, options)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
