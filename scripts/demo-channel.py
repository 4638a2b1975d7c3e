#!/usr/bin/env python3
"""A local game channel with one demo game, for trying Quarn by hand (README,
"Install a game by hand") and for the tests that play a channel page.

Writes what Quarn needs to fetch from it into the machine root's settings.json
($TOV_ROOT, else run-root beside scripts/), keeping the file's other members:
  "allow_loopback_fetch": true            Quarn fetches from 127.0.0.1 only when allowed
  "channel_host_suffixes": [".kelo.example"]  hosts whose pages may register a channel
  "allow_http_channel_pages": true        their http pages count too (channel pages are https pages)
Then serves, on 127.0.0.1:8090 (--port; 0 takes a free port):
  /demo-game/kelo-manifest.json   the game's manifest
  /demo-game/demo-game.zip        its files: demo-game.exe, a program that runs a few seconds
  /<file>                         files of --pages DIR (channel pages), when given
  /wait?ms=N                      answers after N ms (paces a page whose timers run on virtual time)
with byte ranges, as a channel's file server must. Prints its address on the first line.
"""
import argparse
import io
import json
import os
import stat
import sys
import time
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

GAME = "demo-game"
PROGRAM = GAME + ".exe"


def write_settings(root):
    folder = os.path.join(root, "var", "lib", "tov-platform")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    settings = {}
    if os.path.exists(path):
        with open(path) as f:
            settings = json.load(f)
    settings["allow_loopback_fetch"] = True
    settings["channel_host_suffixes"] = [".kelo.example"]
    settings["allow_http_channel_pages"] = True
    with open(path + ".new", "w") as f:
        json.dump(settings, f, indent=2)
        f.write("\n")
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)
    return path


def build_game(play_seconds):
    """The game's files and manifest, in memory: {path: bytes}."""
    program = "#!/bin/sh\n# The demo game: runs a while, then ends.\nsleep %d\n" % play_seconds
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo(PROGRAM, date_time=(2024, 1, 1, 0, 0, 0))
        info.external_attr = (stat.S_IFREG | 0o755) << 16  # the unzip keeps the execute bits
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, program)
    pack = archive.getvalue()
    manifest = {
        "install": {"paths": [{"path": GAME + ".zip", "actions": ["unzip"],
                               "crc": "0x%x" % zlib.crc32(pack), "size": len(pack)}]},
        "attributes": {"launch": PROGRAM},
    }
    return {"/%s/%s.zip" % (GAME, GAME): pack,
            "/%s/kelo-manifest.json" % GAME: json.dumps(manifest, indent=2).encode()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    files = {}
    pages = None

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def reply(self, status, body, content_type="text/plain", head=False, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def serve(self, head):
        url = urlsplit(self.path)
        path = unquote(url.path)
        if path == "/wait":
            ms = int(parse_qs(url.query).get("ms", ["0"])[-1])
            time.sleep(min(ms, 10000) / 1000.0)
            self.reply(200, b"ok", head=head)
            return
        body = self.files.get(path)
        if body is None and self.pages:
            page = os.path.realpath(os.path.join(self.pages, path.lstrip("/")))
            if page.startswith(os.path.realpath(self.pages) + os.sep) and os.path.isfile(page):
                with open(page, "rb") as f:
                    body = f.read()
        if body is None:
            self.reply(404, b"not found", head=head)
            return
        content_type = {".json": "application/json", ".zip": "application/zip",
                        ".html": "text/html; charset=utf-8"}.get(os.path.splitext(path)[1], "application/octet-stream")
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and not head:
            first, _, last = ranged[len("bytes="):].partition("-")
            first = int(first)
            last = min(int(last), len(body) - 1) if last else len(body) - 1
            if first >= len(body) or first > last:
                self.reply(416, b"", extra=[("Content-Range", "bytes */%d" % len(body))])
                return
            self.reply(206, body[first:last + 1], content_type,
                       extra=[("Accept-Ranges", "bytes"), ("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))])
            return
        self.reply(200, body, content_type, head=head, extra=[("Accept-Ranges", "bytes")])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8090)
    parser.add_argument("--root", default=os.environ.get("TOV_ROOT") or os.path.join(os.path.dirname(here), "run-root"),
                        help="the machine root Quarn runs on (default: $TOV_ROOT, else run-root)")
    parser.add_argument("--pages", help="a folder of channel pages to serve at /")
    parser.add_argument("--play-seconds", type=int, default=5, help="how long the demo game runs")
    args = parser.parse_args()
    settings = write_settings(args.root)
    Handler.files = build_game(args.play_seconds)
    Handler.pages = args.pages
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    # One write: a reader that only wants the first line may close the pipe after it.
    try:
        sys.stdout.write("Demo channel on http://127.0.0.1:%d/ ; manifest http://127.0.0.1:%d/%s/kelo-manifest.json\n"
                         "Wrote %s; start Quarn after it, naming the user games run as (nobody, or yourself at a"
                         " desktop):\n  TOV_INTERACTIVE_USER=nobody bash scripts/run.sh | tee run-root/quarn.out\n"
                         "Ctrl-C stops the channel.\n" % (port, port, GAME, settings))
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
