#!/usr/bin/env python3
"""Asks Quarn to play a game as a channel page does, then polls the game until
it is ready. Prints the seconds from the play request to the first answer that
says "ready", and when the download reached 100 %; exits 1 when the game ends
anything else. One process for the whole wait, so that the poll costs a few
milliseconds and not a program start each time.

With WATCH (the service's games database), the service is asked only when that
file changed (every state and progress change is a write to it), and at least
every quarter second: a page asks about once a second, and a request every few
milliseconds (each one logged and flushed by the service) would load the
service it measures and time the bench's own requests as the install's.

  play_until_ready.py API ORIGIN CHANNEL CODE MANIFEST_URL [WATCH]
"""
import os
import http.client
import json
import sys
import time
import urllib.parse

POLL_S = 0.005
# With a file to watch: how often it is looked at, and the longest time between two questions.
WATCH_S = 0.002
ASK_AT_LEAST_S = 0.25
LIMIT_S = 3600


def request(api, origin, method, path, body=None):
    parts = urllib.parse.urlsplit(api)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        conn.request(method, path, body=body, headers={"Origin": origin})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def stamp(path):
    """What tells one write of the file from the next."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_ctime_ns, st.st_size, st.st_ino)


def main():
    api, origin, channel, code, manifest = sys.argv[1:6]
    watch = sys.argv[6] if len(sys.argv) > 6 else None
    play = json.dumps({"game_code": code, "install_type": "full", "url": manifest})
    start = time.monotonic()
    status, _ = request(api, origin, "POST", "/%s/play" % channel, play)
    if status != 200:
        print("FAIL Quarn refused to play %s: HTTP %d" % (code, status), file=sys.stderr)
        return 1
    downloaded = None
    state = ""
    while time.monotonic() - start < LIMIT_S:
        # Taken before the question: a write while it is answered is not missed.
        seen = stamp(watch) if watch is not None else None
        status, body = request(api, origin, "GET", "/%s/game_data/%s" % (channel, code))
        game = json.loads(body) if status == 200 else {}
        state = game.get("game_status", "")
        if downloaded is None and game.get("game_download_progress") == 100:
            downloaded = time.monotonic() - start
        if state in ("ready", "removed", "unavailable"):
            break
        if watch is None:
            time.sleep(POLL_S)
            continue
        asked = time.monotonic()
        while time.monotonic() - asked < ASK_AT_LEAST_S and stamp(watch) == seen:
            time.sleep(WATCH_S)
    took = time.monotonic() - start
    if state != "ready":
        print("FAIL Quarn's install of %s ended %s" % (code, state or "without an answer"), file=sys.stderr)
        return 1
    print("%.3f %.3f" % (took, downloaded if downloaded is not None else took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
