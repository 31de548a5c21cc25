#!/usr/bin/env python3
"""Size of the installer executable with and without the engine it carries.

    exe_size.py [EXE]     (default: build/product/projects/installer/QuorraInstaller.exe)

Strips a copy first (the product build already links stripped), then reads
the size of each RCDATA resource from the PE resource directory. "Without the
engine" is the stripped size less the zipped engine resource "SCITER".
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def rcdata_sizes(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            s = table + i * 40
            size, va, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
            if va <= rva < va + max(size, raw_size):
                return rva - va + raw
        raise ValueError("rva outside the sections")

    base = offset(resource_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, at)[0]
                name = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    sizes = {}
    for type_id, type_dir in entries(0):
        if type_id != 10:
            continue
        for name, name_dir in entries(type_dir & 0x7FFFFFFF):
            for _, leaf in entries(name_dir & 0x7FFFFFFF):
                sizes[name] = struct.unpack_from("<I", data, base + leaf + 4)[0]
    return sizes


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/product/projects/installer/QuorraInstaller.exe"
    with tempfile.TemporaryDirectory() as folder:
        stripped = os.path.join(folder, "stripped.exe")
        shutil.copyfile(exe, stripped)
        subprocess.run(["i686-w64-mingw32-strip", stripped], check=False)
        with open(stripped, "rb") as f:
            data = f.read()
    sizes = rcdata_sizes(data)
    engine = sizes.get("SCITER", 0)
    print("executable (stripped): %d bytes (%.2f MB)" % (len(data), len(data) / 1e6))
    for name, size in sorted(sizes.items(), key=lambda item: str(item[0])):
        print("  RCDATA %-14s %9d bytes" % (name, size))
    print("without the engine:    %d bytes (%.2f MB)" % (len(data) - engine, (len(data) - engine) / 1e6))


if __name__ == "__main__":
    main()
