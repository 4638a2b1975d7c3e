#!/usr/bin/env python3
"""Writes a game as a channel serves it: its files and kelo-manifest.json.

  make_game.py OUT_DIR SPEC_JSON     (SPEC_JSON: a file, or '-' for standard input)
  make_game.py OUT_DIR --bench [SMALL PART_MIB]   the benchmark's game of 1,005 files
                                     (SMALL small files loose and zipped, 3 parts of PART_MIB)
  make_game.py OUT_DIR --bench-big MIB             one file of MIB mebibytes and the program
  make_game.py OUT_DIR --bench-tiny COUNT KIB      COUNT loose files of KIB kibibytes and the program

The game description: {"launch": "game.exe", "files": [FILE, ...]}; a FILE is
  {"path": "data/a.bin", "actions": ["copy"], "size": N}     N deterministic bytes
  {"path": "game.exe", "actions": ["copy"], "program": true}  the played program
  {"path": "p.zip", "actions": ["unzip"], "zip": {"system": "windows" | "unix",
      "entries": [{"name": "bin/game.exe", "program": true} | {"name": "a.txt", "size": N}
                  | {"name": "z.bin", "size": N, "zeros": true}]}}
and may carry "crc" (written instead of the real one) or "corrupt": true (the
server holds the file with one byte changed: same size, another CRC). The
description's "registry" object becomes the manifest's "install"."registry". The
played program writes "played" beside itself, or GAME.played into $MAKE_GAME_MARKS.

  make_game.py --verify GAME_DIR INSTALL_DIR   exit 0 when the install holds
                                               every file of the game, byte for byte
"""
import json
import os
import random
import sys
import zipfile
import zlib

PROGRAM = b'#!/bin/sh\necho played > "$(dirname "$0")/played"\n'


game_name = "game"


def program(game):
    # A game runs as the user at the console, who may not write beside it: with
    # MAKE_GAME_MARKS set, the mark goes to that folder under the game's name.
    marks = os.environ.get("MAKE_GAME_MARKS")
    if not marks:
        return PROGRAM
    # It stays a moment, so the service sees it running once started.
    return ('#!/bin/sh\necho played > "%s/%s.played"\nsleep 1\n' % (marks, game)).encode()


def content_blocks(size, seed):
    """Deterministic bytes in blocks: a file of gigabytes fits neither one
    random number nor memory."""
    r = random.Random(seed)
    left = size
    while left > 0:
        n = min(left, 16 << 20)
        yield r.randbytes(n)
        left -= n


def content(size, seed):
    return b"".join(content_blocks(size, seed))


def zip_bytes(spec, path):
    windows = spec.get("system") == "windows"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i, entry in enumerate(spec["entries"]):
            info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if windows:
                info.create_system = 0
                info.external_attr = 0x20  # archive bit, as Windows writes it
            else:
                info.create_system = 3
                mode = 0o755 if entry.get("program") else 0o644
                info.external_attr = (0o100000 | mode) << 16
            if entry.get("program"):
                data = program(game_name)
            elif entry.get("zeros"):
                data = bytes(entry.get("size", 0))
            else:
                data = content(entry.get("size", 0), zlib.crc32(entry["name"].encode()))
            z.writestr(info, data)
    with open(path, "rb") as f:
        return f.read()


def write_file(spec, path, seed):
    """Writes the file; its CRC-32 and size."""
    if "zip" in spec:
        data = zip_bytes(spec["zip"], path)
        return zlib.crc32(data), len(data)
    blocks = [program(game_name)] if spec.get("program") else content_blocks(spec.get("size", 0), seed)
    crc, size = 0, 0
    with open(path, "wb") as f:
        for block in blocks:
            f.write(block)
            crc = zlib.crc32(block, crc)
            size += len(block)
    return crc, size


def make(out, spec):
    global game_name
    game_name = os.path.basename(out.rstrip("/"))
    elements = []
    for i, item in enumerate(spec["files"]):
        target = os.path.join(out, item["path"])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        crc, size = write_file(item, target, i)
        if item.get("corrupt"):
            with open(target, "r+b") as f:
                f.seek(size // 2)
                byte = f.read(1)[0]
                f.seek(size // 2)
                f.write(bytes([byte ^ 0xFF]))
        element = {"path": item["path"], "actions": item["actions"], "crc": "0x%08x" % (crc & 0xFFFFFFFF),
                   "size": size}
        if "crc" in item:
            element["crc"] = item["crc"]
        elements.append(element)
    manifest = {"install": {"paths": elements}, "attributes": {"launch": spec.get("launch", "")}}
    if "registry" in spec:
        manifest["install"]["registry"] = spec["registry"]
    with open(os.path.join(out, "kelo-manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


def bench_spec(small=1000, part_mib=40):
    files = [{"path": "big/part%d.bin" % i, "actions": ["copy"], "size": part_mib << 20} for i in range(3)]
    files.append({"path": "small.zip", "actions": ["unzip"],
                  "zip": {"system": "unix", "entries": [{"name": "assets/z%04d.dat" % i, "size": 40 << 10}
                                                        for i in range(small)]}})
    files += [{"path": "loose/f%04d.dat" % i, "actions": ["copy"], "size": 40 << 10} for i in range(small)]
    files.append({"path": "game.exe", "actions": ["copy"], "program": True})
    return {"launch": "game.exe", "files": files}


def same(a, b):
    """Compares two streams in blocks: the benchmark's files run to gigabytes."""
    while True:
        x, y = a.read(1 << 20), b.read(1 << 20)
        if x != y:
            return False
        if not x:
            return True


def verify(game, install):
    manifest = json.load(open(os.path.join(game, "kelo-manifest.json")))
    for element in manifest["install"]["paths"]:
        source = os.path.join(game, element["path"])
        if "unzip" in element["actions"]:
            with zipfile.ZipFile(source) as z:
                for name in z.namelist():
                    if name.endswith("/"):
                        continue
                    with z.open(name) as expected, open(os.path.join(install, name), "rb") as got:
                        if not same(expected, got):
                            sys.exit("differs: " + name)
        else:
            with open(os.path.join(install, os.path.basename(element["path"])), "rb") as got, \
                    open(source, "rb") as expected:
                if not same(expected, got):
                    sys.exit("differs: " + element["path"])


def main():
    if sys.argv[1] == "--verify":
        verify(sys.argv[2], sys.argv[3])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if sys.argv[2] == "--bench":
        spec = bench_spec(*[int(a) for a in sys.argv[3:5]])
    elif sys.argv[2] == "--bench-big":
        spec = {"launch": "game.exe", "files": [{"path": "big.bin", "actions": ["copy"], "size": int(sys.argv[3]) << 20},
                                                {"path": "game.exe", "actions": ["copy"], "program": True}]}
    elif sys.argv[2] == "--bench-tiny":
        count, kib = int(sys.argv[3]), int(sys.argv[4])
        files = [{"path": "t%02d/f%05d.dat" % (i // 1000, i), "actions": ["copy"], "size": kib << 10}
                 for i in range(count)]
        files.append({"path": "game.exe", "actions": ["copy"], "program": True})
        spec = {"launch": "game.exe", "files": files}
    else:
        source = sys.stdin if sys.argv[2] == "-" else open(sys.argv[2])
        spec = json.load(source)
    make(out, spec)


if __name__ == "__main__":
    main()
