#!/usr/bin/env python3
"""HTTP fixture for the network tests and the download benchmark.

Serves files from --root under /files/<name>, with byte ranges, and faults
chosen per request by query parameters:
  no_accept_ranges=1   no Accept-Ranges header
  ignore_range=1       answer every GET with 200 and the whole file
  ignore_range_times=N the first N ranged GETs of a token get 200, later ones 206
  range_status=NNN     answer ranged GETs with that status
  range_status_times=N ... only the first N ranged GETs of a token
  chunk=N              send the body N bytes at a time, each sent at once
  no_etag=1            no ETag header: Last-Modified is the file's only validator
  bad_content_range=1  206 whose Content-Range starts one byte late
  drop_at=N            close the connection after N body bytes
  drop_times=N         ... only for the first N GETs of a token
  stall_at=N           stop sending after N body bytes until the client leaves
  stall_head=1         send nothing at all until the client leaves
  head_status=NNN      answer HEAD with that status
  no_length=1          no Content-Length on HEAD
  head_size=N          HEAD reports N bytes, whatever the file holds
  head_size_times=N    ... only for the first N HEADs of a token
  max_range=N          a ranged GET gets at most N bytes: a 206 shorter than asked
  no_get_length=1      no Content-Length on GET: the body ends when the connection closes
  length_delta=N       a GET's Content-Length is N more than the bytes it carries
  rate=BYTES           at most that many body bytes per second per connection
  redirect_to=URL      answer with a redirect to URL instead of the file
  token=T              groups requests for /log?token=T and the *_times counters
Files carry an ETag (from their modification time and size) and a
Last-Modified date; a GET whose If-None-Match names the ETag is answered 304;
a ranged GET whose If-Range names neither is answered 200 with the whole file,
as the file was replaced since. The log keeps each request's If-None-Match and
If-Range.
Other paths: /redirect?n=K&to=URL, /echo, /status/NNN, /bytes/N, /log?token=T.
Prints the port on the first line of standard output.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
REQUESTS = {}  # token -> list of {method, path, range}
COUNTERS = {}  # (token, name) -> count


def count(token, name):
    with LOCK:
        key = (token, name)
        COUNTERS[key] = COUNTERS.get(key, 0) + 1
        return COUNTERS[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.dispatch(head=True)

    def do_GET(self):
        self.dispatch(head=False)

    def do_POST(self):
        self.dispatch(head=False)

    def do_DELETE(self):
        self.dispatch(head=False)

    def do_OPTIONS(self):
        self.dispatch(head=False)

    def dispatch(self, head):
        url = urlsplit(self.path)
        self.query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        token = self.query.get("token", "")
        if url.path != "/log":
            with LOCK:
                REQUESTS.setdefault(token, []).append(
                    {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                     "if_none_match": self.headers.get("If-None-Match"),
                     "if_range": self.headers.get("If-Range")})
        if url.path.startswith("/files/"):
            self.serve_file(url.path[len("/files/"):], head, token)
        elif url.path == "/redirect":
            self.redirect()
        elif url.path == "/echo":
            self.echo()
        elif url.path.startswith("/status/"):
            self.reply(int(url.path[len("/status/"):]), b"status body")
        elif url.path.startswith("/bytes/"):
            self.reply(200, b"\x01" * int(url.path[len("/bytes/"):]))
        elif url.path == "/log":
            with LOCK:
                body = json.dumps(REQUESTS.get(self.query.get("token", ""), [])).encode()
            self.reply(200, body, "application/json")
        else:
            self.reply(404, b"not found")

    def reply(self, status, body, ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        doc = {"method": self.command, "path": self.path, "body": body.decode("latin-1"),
               "headers": {k.lower(): v for k, v in self.headers.items()}}
        self.reply(200, json.dumps(doc).encode(), "application/json")

    def redirect(self):
        hops = int(self.query.get("n", "1"))
        target = self.query["to"]
        if hops > 1:
            from urllib.parse import quote
            target = "/redirect?n=%d&to=%s" % (hops - 1, quote(target, safe=""))
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def wait_for_client_to_leave(self, limit=120):
        self.connection.settimeout(0.5)
        end = time.time() + limit
        while time.time() < end:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def serve_file(self, name, head, token):
        q = self.query
        if q.get("redirect_to"):
            self.send_response(302)
            self.send_header("Location", q["redirect_to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if q.get("stall_head"):
            self.wait_for_client_to_leave()
            return
        path = os.path.join(self.root, name)
        if "/" in name or not os.path.isfile(path):
            self.reply(404, b"not found")
            return
        size = os.path.getsize(path)
        stat = os.stat(path)
        accept = [] if q.get("no_accept_ranges") else [("Accept-Ranges", "bytes")]
        etag = None if q.get("no_etag") else '"%x-%x"' % (stat.st_mtime_ns, size)
        modified = formatdate(stat.st_mtime, usegmt=True)
        accept.append(("Last-Modified", modified))
        if etag:
            accept.append(("ETag", etag))
        if not head and etag and self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            for h in accept:
                self.send_header(*h)
            self.end_headers()
            return
        if head:
            status = int(q.get("head_status", "200"))
            self.send_response(status)
            told = "head_size" in q and (
                "head_size_times" not in q or count(token, "head_size") <= int(q["head_size_times"]))
            if not q.get("no_length"):
                self.send_header("Content-Length", q["head_size"] if told else str(size))
            for h in accept:
                self.send_header(*h)
            self.end_headers()
            return
        first, last, status = 0, size - 1, 200
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            spec = rng[len("bytes="):]
            a, _, b = spec.partition("-")
            ignore = q.get("ignore_range") or (
                "ignore_range_times" in q and count(token, "ignore") <= int(q["ignore_range_times"]))
            if_range = self.headers.get("If-Range")
            if if_range is not None and if_range not in (etag, modified):
                ignore = True
            refuse = "range_status" in q and (
                "range_status_times" not in q or count(token, "refuse") <= int(q["range_status_times"]))
            if refuse:
                self.reply(int(q["range_status"]), b"refused")
                return
            if not ignore:
                first = int(a)
                last = min(int(b), size - 1) if b else size - 1
                if first >= size or first > last:
                    self.reply(416, b"", extra=[("Content-Range", "bytes */%d" % size)])
                    return
                if "max_range" in q:
                    last = min(last, first + int(q["max_range"]) - 1)
                status = 206
        length = last - first + 1
        self.send_response(status)
        if not q.get("no_get_length"):
            self.send_header("Content-Length", str(length + int(q.get("length_delta", "0"))))
        for h in accept:
            self.send_header(*h)
        if status == 206:
            shown = first + 1 if q.get("bad_content_range") else first
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, last, size))
        self.end_headers()
        limit = length
        drop = "drop_at" in q and ("drop_times" not in q or count(token, "drop") <= int(q["drop_times"]))
        if drop:
            limit = min(limit, int(q["drop_at"]))
        if "stall_at" in q:
            limit = min(limit, int(q["stall_at"]))
        self.send_body(path, first, limit, int(q.get("rate", "0")), int(q.get("chunk", "0")))
        if "stall_at" in q:
            self.wfile.flush()
            self.wait_for_client_to_leave()
        self.close_connection = True

    def send_body(self, path, offset, count, rate, piece=0):
        self.wfile.flush()
        with open(path, "rb") as f:
            if rate <= 0 and piece <= 0 and not isinstance(self.connection, ssl.SSLSocket):
                self.connection.sendfile(f, offset, count)
                return
            f.seek(offset)
            if piece > 0:
                # Each piece leaves in a packet of its own.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            chunk = piece if piece > 0 else 64 * 1024 if rate <= 0 else max(1, rate // 20)
            start = time.time()
            sent = 0
            while sent < count:
                data = f.read(min(chunk, count - sent))
                if not data:
                    break
                self.connection.sendall(data)
                sent += len(data)
                if rate > 0:
                    ahead = sent / rate - (time.time() - start)
                    if ahead > 0:
                        time.sleep(ahead)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = args.root
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
