#!/usr/bin/env python3
"""A game channel's file server for the install tests and the install benchmark.

Serves the files under --root at their relative paths, with byte ranges.
Sets TCP_NODELAY: without it a client stalls on delayed acknowledgements.
  /_control?rate=N     from now on at most N body bytes per second per answer (0: no limit)
  /_control?silent=1   from now on answer nothing (a connection is held open until the client leaves)
  /_control?silent=0   answer again
  /_control?down=S     an outage of S seconds: every connection, open or new, is reset until it ends
  /_log                the file requests so far, one JSON array of [method, path, range]
  /_connections        how many connections carried file requests so far
Prints the port on the first line of standard output. --port reuses a port
(to come back after an outage). --keep-alive answers HTTP/1.1 and keeps
connections open between requests, as real servers do; --idle-close S then
closes a connection that brings no request for S seconds, as they do too.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

STATE = {"rate": 0, "silent": False, "down_until": 0.0, "connections": 0}
LOG = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_HEAD(self):
        self.dispatch(True)

    def do_GET(self):
        self.dispatch(False)

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def dispatch(self, head):
        url = urlsplit(self.path)
        if url.path == "/_control":
            query = {k: v[-1] for k, v in parse_qs(url.query).items()}
            with LOCK:
                if "rate" in query:
                    STATE["rate"] = int(query["rate"])
                if "silent" in query:
                    STATE["silent"] = query["silent"] == "1"
                if "down" in query:
                    STATE["down_until"] = time.time() + float(query["down"])
            self.reply(200, b"ok")
            return
        if url.path == "/_log":
            with LOCK:
                self.reply(200, json.dumps(LOG).encode())
            return
        if url.path == "/_connections":
            with LOCK:
                self.reply(200, str(STATE["connections"]).encode())
            return
        with LOCK:
            silent, rate = STATE["silent"], STATE["rate"]
            LOG.append([self.command, url.path, self.headers.get("Range")])
            if not getattr(self, "counted", False):
                self.counted = True
                STATE["connections"] += 1
        if self.down():
            self.reset()
            return
        if silent:
            self.hold()
            return
        relative = unquote(url.path).lstrip("/")
        path = os.path.realpath(os.path.join(self.root, relative))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found")
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and not head:
            a, _, b = rng[len("bytes="):].partition("-")
            first = int(a)
            last = min(int(b), size - 1) if b else size - 1
            if first >= size or first > last:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        if head:
            return
        self.wfile.flush()
        with open(path, "rb") as f:
            if rate <= 0:
                self.connection.sendfile(f, first, last - first + 1)
                return
            f.seek(first)
            left = last - first + 1
            chunk = max(1, rate // 20)
            while left > 0:
                if self.down():
                    self.reset()
                    return
                data = f.read(min(chunk, left))
                if not data:
                    return
                self.wfile.write(data)
                self.wfile.flush()
                left -= len(data)
                time.sleep(len(data) / rate)

    def down(self):
        with LOCK:
            return time.time() < STATE["down_until"]

    def reset(self):
        # As a server that went away: the client sees the connection reset, no answer.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def hold(self):
        self.connection.settimeout(0.5)
        end = time.time() + 120
        while time.time() < end:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("--idle-close", type=float, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    if args.keep_alive:
        Handler.protocol_version = "HTTP/1.1"
    if args.idle_close > 0:
        # The socket's timeout: waiting that long for a next request closes the connection.
        Handler.timeout = args.idle_close
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
