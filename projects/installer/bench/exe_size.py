#!/usr/bin/env python3
"""Size of the installer executable with and without the engine it carries.

    exe_size.py [EXE] [--map MAP] [--top N]
      (default: build/product/projects/installer/QuorraInstaller.exe, and the
       linker map QuorraInstaller.map beside it when there is one)

Strips a copy first (the product build already links stripped), then reads
the size of each RCDATA resource from the PE resource directory. "Without the
engine" is the stripped size less the zipped engine resource "SCITER".
With a linker map it also shows where the bytes come from: the output
sections, and the libraries (archives) the linked code and data came from.

    exe_size.py --bound [BUILD_DIR]   (default: build/product)

A lower bound for the same code: relinks the installer with ld's own PE
script except that unwind tables (.eh_frame) are no longer kept whatever
happens. ld's PE script keeps every .eh_frame section, and the table of an
object refers to every function of it, so --gc-sections can drop no function
of an object that the link pulled in. Without them the linker drops every
function nothing calls, and the unwind tables with them: the result cannot
throw an exception and is never run, but its size is what perfect dead-code
removal with no unwind tables at all would give.
"""
import argparse
import collections
import os
import re
import shutil
import struct
import subprocess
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


def map_breakdown(path):
    """Bytes per output section and per input library from a GNU ld map."""
    with open(path, errors="replace") as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("Linker script and memory map"))
    by_section = collections.Counter()
    by_library = collections.defaultdict(collections.Counter)
    output = None
    pending = False
    for line in lines[start:]:
        if re.match(r"^\.[\w$.]+", line):
            output = line.split()[0]
            continue
        whole = re.match(r"^ (\.\S+|COMMON)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if whole:
            size, source = int(whole.group(2), 16), whole.group(3)
        elif re.match(r"^ (\.\S+|COMMON)$", line):
            pending = True
            continue
        else:
            rest = re.match(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if not (pending and rest):
                pending = False
                continue
            size, source = int(rest.group(1), 16), rest.group(2)
            pending = False
        if output is None or output == ".bss" or output.startswith((".debug", ".zdebug")):
            continue
        library = os.path.basename(re.sub(r"\(.*\)$", "", source))
        by_section[output] += size
        by_library[library][output] += size
    return by_section, by_library


def bound(build_dir):
    """Relinks the installer without pinned unwind tables; returns its path."""
    target = "projects/installer/QuorraInstaller.exe"
    commands = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", target],
                              check=True, capture_output=True, text=True).stdout.strip().split("\n")
    link = commands[-1]
    script = subprocess.run(["i686-w64-mingw32-ld", "--verbose"], check=True, capture_output=True,
                            text=True).stdout
    script = script.split("=" * 50)[1].split("\n", 1)[1].rsplit("\n", 1)[0]
    if "KEEP(*(.eh_frame*))" not in script:
        raise SystemExit("ld's script no longer keeps .eh_frame: nothing to compare")
    folder = os.path.join(build_dir, "bench-bound")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "no-pinned-unwind.ld"), "w") as f:
        f.write(script.replace("KEEP(*(.eh_frame*))", "*(.eh_frame*)"))
    exe = os.path.join(folder, "QuorraInstaller.exe")
    link = re.sub(r"-Wl,-Map=\S+", "-Wl,-Map=" + os.path.join(folder, "QuorraInstaller.map"), link)
    link = link.replace("-o " + target, "-o %s -Wl,-T,%s" % (exe, os.path.join(folder, "no-pinned-unwind.ld")))
    subprocess.run(link, shell=True, check=True, cwd=build_dir)
    return exe


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe", nargs="?", default="build/product/projects/installer/QuorraInstaller.exe")
    parser.add_argument("--map", help="linker map of the executable")
    parser.add_argument("--top", type=int, default=30, help="libraries to list")
    parser.add_argument("--bound", action="store_true",
                        help="relink without pinned unwind tables (EXE is then the product build folder)")
    args = parser.parse_args()
    if args.bound:
        build_dir = os.path.abspath(args.exe if args.exe.endswith(os.sep) or os.path.isdir(args.exe)
                                    else "build/product")
        args.exe = bound(build_dir)
        print("lower bound: the installer relinked without pinned unwind tables (never run)")
    with tempfile.TemporaryDirectory() as folder:
        stripped = os.path.join(folder, "stripped.exe")
        shutil.copyfile(args.exe, stripped)
        subprocess.run(["i686-w64-mingw32-strip", stripped], check=False)
        with open(stripped, "rb") as f:
            data = f.read()
    sizes = rcdata_sizes(data)
    engine = sizes.get("SCITER", 0)
    print("executable (stripped): %d bytes (%.2f MB)" % (len(data), len(data) / 1e6))
    for name, size in sorted(sizes.items(), key=lambda item: str(item[0])):
        print("  RCDATA %-14s %9d bytes" % (name, size))
    print("without the engine:    %d bytes (%.2f MB)" % (len(data) - engine, (len(data) - engine) / 1e6))

    map_path = args.map or os.path.splitext(args.exe)[0] + ".map"
    if not os.path.exists(map_path):
        return
    by_section, by_library = map_breakdown(map_path)
    print("\nsections (from %s):" % map_path)
    for section, size in by_section.most_common():
        print("  %-12s %9d" % (section, size))
    columns = [".text", ".eh_frame", ".rdata", ".data"]
    print("\n  %-44s %9s  %s" % ("library", "total", "  ".join("%9s" % c for c in columns)))
    ranked = sorted(by_library.items(), key=lambda item: -sum(item[1].values()))
    for library, counts in ranked[:args.top]:
        print("  %-44s %9d  %s" % (library, sum(counts.values()),
                                       "  ".join("%9d" % counts[c] for c in columns)))


if __name__ == "__main__":
    main()
