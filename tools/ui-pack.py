#!/usr/bin/env python3
"""Packs a folder of pages into the UI engine's archive block.

    ui-pack.py OUTPUT FOLDER

Format (little-endian): b"SAr\\0", u32 version 1, u32 item count; per item u32 path
length, u32 data offset, u32 data size, the path (UTF-8, "/"-separated, relative to
FOLDER); then the items' bytes. Items are sorted by path so the block is reproducible.
"""
import os
import struct
import sys


def pack(folder):
    items = []
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            with open(full, "rb") as f:
                items.append((rel.encode("utf-8"), f.read()))
    items.sort()
    header_size = 12 + sum(12 + len(path) for path, _ in items)
    header = bytearray(b"SAr\0" + struct.pack("<II", 1, len(items)))
    body = bytearray()
    for path, data in items:
        header += struct.pack("<III", len(path), header_size + len(body), len(data)) + path
        body += data
    return bytes(header + body)


def main():
    if len(sys.argv) != 3 or not os.path.isdir(sys.argv[2]):
        sys.exit("usage: ui-pack.py OUTPUT FOLDER")
    data = pack(sys.argv[2])
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, sys.argv[1])


if __name__ == "__main__":
    main()
