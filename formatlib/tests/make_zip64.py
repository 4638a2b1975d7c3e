#!/usr/bin/env python3
"""Writes large zip archives with Python's zipfile, so that their zip64 records
are those of a common writer, while the archive stays small on disk.

  make_zip64.py ARCHIVE NAME:MIB:deflated|stored|text ...

Each argument adds one entry: MIB mebibytes of zeros, deflated or stored, or
(text) MIB mebibytes of a fixed pattern. Deflated zeros repeat one full-flushed
deflate block, so writing gigabytes costs nothing; stored zeros become holes
in the archive file, so an archive over 4 GiB takes a few megabytes of disk.
"""
import io
import os
import sys
import zipfile
import zlib

MIB = 1 << 20
ZEROS = bytes(MIB)


def pattern_block():
    x = 12345
    out = bytearray(MIB)
    for i in range(MIB):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


class ZeroDeflater:
    """A compressor for chunks of zeros: a full flush makes each deflate block
    stand alone, so the block of one chunk serves for every chunk."""
    _block = None

    def __init__(self):
        if ZeroDeflater._block is None:
            c = zlib.compressobj(1, zlib.DEFLATED, -15)
            ZeroDeflater._block = c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)

    def compress(self, data):
        assert data is ZEROS
        return ZeroDeflater._block

    def flush(self):
        return b"\x03\x00"  # a final empty fixed block


class HoleFile(io.RawIOBase):
    """Writes a megabyte of zeros as a hole."""

    def __init__(self, path):
        self.f = open(path, "w+b")
        self.end = 0

    def writable(self):
        return True

    def seekable(self):
        return True

    def readable(self):
        return True

    def write(self, data):
        if len(data) == MIB and data is ZEROS:
            self.f.seek(MIB, os.SEEK_CUR)
        else:
            self.f.write(data)
        self.end = max(self.end, self.f.tell())
        return len(data)

    def read(self, n=-1):
        return self.f.read(n)

    def seek(self, offset, whence=os.SEEK_SET):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()

    def flush(self):
        if not self.f.closed:
            self.f.flush()

    def close(self):
        if not self.closed:
            self.f.truncate(self.end)
            self.f.close()
        super().close()


def main():
    archive, specs = sys.argv[1], sys.argv[2:]
    original = zipfile._get_compressor
    zeros_deflated = [False]

    def compressor(kind, level=None):
        if kind == zipfile.ZIP_DEFLATED and zeros_deflated[0]:
            return ZeroDeflater()
        return original(kind, level)

    zipfile._get_compressor = compressor
    text = None
    out = HoleFile(archive)
    with zipfile.ZipFile(out, "w") as z:
        for spec in specs:
            name, mib, kind = spec.split(":")
            mib = int(mib)
            method = zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED
            zeros_deflated[0] = kind == "deflated"
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            if kind == "text" and text is None:
                text = pattern_block()
            with z.open(info, "w", force_zip64=mib * MIB >= (1 << 31)) as f:
                for _ in range(mib):
                    f.write(text if kind == "text" else ZEROS)
    out.close()


if __name__ == "__main__":
    main()
