#!/usr/bin/env python3
"""Writes the largest image of an icon file as a PNG file.

The pages show the program's icon; the engine decodes PNG, and an icon file's
first image is its smallest. Usage: ico-png.py <icon.ico> <out.png>
"""
import struct
import sys
import zlib


def largest_image(data):
    if data[:4] != b"\x00\x00\x01\x00":
        raise ValueError("not an icon file")
    count = struct.unpack_from("<H", data, 4)[0]
    entries = []
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        entries.append(((w or 256) * (h or 256), data[offset:offset + size]))
    if not entries:
        raise ValueError("the icon holds no image")
    return max(entries, key=lambda e: e[0])[1]


def dib_to_png(dib):
    header, width, height, _, bits = struct.unpack_from("<IiiHH", dib, 0)
    height //= 2  # the colour rows, then the mask's
    if bits != 32:
        raise ValueError("%d bits per pixel; only 32-bit images are converted" % bits)
    stride = width * 4
    rows = []
    for y in range(height):
        start = header + stride * (height - 1 - y)  # bottom-up
        bgra = dib[start:start + stride]
        rgba = bytearray(bgra)
        rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
        rows.append(b"\x00" + bytes(rgba))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    with open(sys.argv[1], "rb") as f:
        image = largest_image(f.read())
    png = image if image[:8] == b"\x89PNG\r\n\x1a\n" else dib_to_png(image)
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
