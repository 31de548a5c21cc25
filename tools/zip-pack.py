#!/usr/bin/env python3
"""Packs files into a deflated zip under their base names, reproducibly.

    zip-pack.py OUTPUT FILE...
"""
import os
import sys
import zipfile


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: zip-pack.py OUTPUT FILE...")
    output, files = sys.argv[1], sys.argv[2:]
    temporary = output + ".part"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for path in files:
            info = zipfile.ZipInfo(os.path.basename(path), date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                archive.writestr(info, f.read())
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
