#!/usr/bin/env python3
"""Checks what Windows programs import, against Wine's DLLs of their
architecture: every imported DLL must be a system DLL (one Wine has; no
compiler runtime DLL such as libstdc++, libgcc or libwinpthread), and every
function imported from it, by name or by ordinal, must be in that DLL's
export table. Delay-loaded imports are checked the same way, both as the
image's delay-import directory lists them and as descriptors that the GNU
tools' delay-import libraries leave without a directory entry. api-ms-win-*
and ext-ms-* names resolve through Wine's API set schema (apisetschema.dll).

This catches, before a user sees "entry point not found", a function a
target Windows does not have and a runtime DLL left out of the static link,
on machines that cannot run the program.

  tools/check-imports.py [--dlls FOLDER] FILE...
      FOLDER: Wine's PE DLLs of the files' architecture (default: the 32-bit
      ones that tools/bootstrap-wine32.sh unpacks into the dependency cache)
Exit code 0 when every import is found, 1 otherwise, 2 on bad input.
"""

import argparse
import os
import re
import struct
import sys

RUNTIME_DLL = re.compile(r"^(libstdc\+\+|libgcc|libwinpthread|libssp|libgomp|libatomic|libquadmath|libmcfgthread)"
                         r"[-_.0-9a-z]*\.dll$")
MODULE_NAME = re.compile(rb"^[A-Za-z0-9_.+-]{1,250}\.(dll|drv|ocx|exe|cpl|sys)$", re.IGNORECASE)
FUNCTION_NAME = re.compile(rb"^[A-Za-z_?@$][A-Za-z0-9_?@$<>.,:+*&~ -]{0,1023}$")
MACHINES = {0x14C: "i386", 0x8664: "x86-64", 0xAA64: "arm64"}


class BadImage(Exception):
    pass


class Image:
    """The parts of a PE image the check needs: sections, imports, delay imports, exports."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise BadImage("%s is not a PE image (no MZ header)" % path)
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise BadImage("%s is not a PE image (no PE signature)" % path)
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = self.u16(optional)
        if magic == 0x10B:
            self.wide, self.image_base = False, self.u32(optional + 28)
            count, directories = self.u32(optional + 92), optional + 96
        elif magic == 0x20B:
            self.wide, self.image_base = True, struct.unpack_from("<Q", data, optional + 24)[0]
            count, directories = self.u32(optional + 108), optional + 112
        else:
            raise BadImage("%s has an unknown optional header (magic %#x)" % (path, magic))
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(min(count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0"), address, max(virtual_size, raw_size), raw_pointer, raw_size))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        """The file offset of an RVA, or None outside every section's raw data."""
        for _, address, size, raw_pointer, raw_size in self.sections:
            if address <= rva < address + size:
                delta = rva - address
                return raw_pointer + delta if delta < raw_size else None
        return None

    def string(self, rva, limit=1024):
        start = self.offset(rva)
        if start is None:
            return None
        end = self.data.find(b"\0", start, start + limit + 1)
        return self.data[start:end] if end >= 0 else None

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def thunks(self, rva, limit=100000):
        """The import name table at rva: names (str) and ordinals (int); None when it is no such table."""
        size, ordinal_flag = (8, 1 << 63) if self.wide else (4, 1 << 31)
        entries = []
        start = self.offset(rva)
        if start is None:
            return None
        for i in range(limit):
            position = start + size * i
            if position + size > len(self.data):
                return None
            value = struct.unpack_from("<Q" if self.wide else "<I", self.data, position)[0]
            if value == 0:
                return entries
            if value & ordinal_flag:
                entries.append(value & 0xFFFF)
                continue
            name = self.string(value + 2)
            if name is None or not FUNCTION_NAME.match(name):
                return None
            entries.append(name.decode("ascii"))
        return None

    def imports(self):
        """[(DLL, [names and ordinals])] of the import directory."""
        rva, size = self.directory(1)
        result = []
        if not rva:
            return result
        position = self.offset(rva)
        if position is None:
            raise BadImage("%s: its import directory lies outside its sections" % self.path)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, position)
            if not (lookup or name or first):
                return result
            dll = self.string(name)
            entries = self.thunks(lookup or first)
            if dll is None or entries is None:
                raise BadImage("%s: an import descriptor cannot be read" % self.path)
            result.append((dll.decode("ascii", "replace"), entries))
            position += 20

    def delay_descriptor(self, position):
        """The (DLL, entries) of a delay-import descriptor at a file offset, or None when none is there."""
        if position + 32 > len(self.data):
            return None
        attributes, name, module, address_table, name_table = struct.unpack_from("<IIIII", self.data, position)
        if attributes not in (0, 1):
            return None
        if attributes == 0:  # addresses rather than RVAs (old linkers)
            base = self.image_base
            if min(name, module, address_table, name_table) < base:
                return None
            name, module, address_table, name_table = (v - base for v in (name, module, address_table, name_table))
        if any(self.offset(v) is None for v in (module, address_table)) and not self.in_image(module):
            return None
        dll = self.string(name, 255)
        if dll is None or not MODULE_NAME.match(dll) or not self.in_image(address_table):
            return None
        entries = self.thunks(name_table)
        if not entries:
            return None
        return dll.decode("ascii"), entries

    def in_image(self, rva):
        return any(address <= rva < address + size for _, address, size, _, _ in self.sections)

    def delay_imports(self):
        """[(DLL, [names and ordinals])] of the delay-import directory and of
        descriptors outside it (the GNU tools' delay-import libraries put
        theirs in the code or data and leave the directory empty)."""
        found = {}
        rva, _ = self.directory(13)
        if rva:
            position = self.offset(rva)
            while position is not None and any(struct.unpack_from("<8I", self.data, position)):
                descriptor = self.delay_descriptor(position)
                if descriptor is None:
                    raise BadImage("%s: a delay-import descriptor cannot be read" % self.path)
                found[position] = descriptor
                position += 32
        for _, _, _, raw_pointer, raw_size in self.sections:
            position = self.data.find(b"\x01\0\0\0", raw_pointer, raw_pointer + raw_size)
            while position >= 0:
                if position % 4 == 0 and position not in found:
                    descriptor = self.delay_descriptor(position)
                    if descriptor is not None:
                        found[position] = descriptor
                position = self.data.find(b"\x01\0\0\0", position + 1, raw_pointer + raw_size)
        return list(found.values())

    def exports(self):
        """(names, ordinals) of the export table."""
        rva, _ = self.directory(0)
        if not rva:
            return set(), set()
        position = self.offset(rva)
        if position is None:
            raise BadImage("%s: its export directory lies outside its sections" % self.path)
        base, functions, names, functions_rva, names_rva, _ = struct.unpack_from("<IIIIII", self.data, position + 16)
        ordinals = set()
        start = self.offset(functions_rva) if functions else None
        for i in range(functions if start is not None else 0):
            if self.u32(start + 4 * i):
                ordinals.add(base + i)
        exported = set()
        start = self.offset(names_rva) if names else None
        for i in range(names if start is not None else 0):
            name = self.string(self.u32(start + 4 * i))
            if name is not None:
                exported.add(name.decode("ascii", "replace"))
        return exported, ordinals


class WineDlls:
    """Wine's PE DLLs of one architecture, with their export tables read once."""

    def __init__(self, folder):
        self.folder = folder
        self.files = {name.lower(): os.path.join(folder, name) for name in os.listdir(folder)}
        self.cache = {}
        self.api_sets = None
        kernel32 = self.image("kernel32.dll")
        if kernel32 is None:
            raise BadImage("%s holds no kernel32.dll: not a folder of Wine's DLLs" % folder)
        self.machine = kernel32.machine

    def image(self, name):
        path = self.files.get(name.lower())
        return Image(path) if path else None

    def exports(self, name):
        name = name.lower()
        if name not in self.cache:
            image = self.image(name)
            self.cache[name] = image.exports() if image else None
        return self.cache[name]

    def resolve(self, name):
        """The DLL that serves an imported DLL name: itself, or the host of an API set."""
        lower = name.lower()
        if lower in self.files or not re.match(r"^(api|ext)-ms-", lower):
            return lower
        if self.api_sets is None:
            self.api_sets = self.read_api_sets()
        stem = lower[:-4] if lower.endswith(".dll") else lower
        # An API set matches on its name without the last "-N" (its minor version).
        return self.api_sets.get(stem[:stem.rfind("-")] if "-" in stem else stem)

    def read_api_sets(self):
        """{API set name without its last "-N": host DLL} from apisetschema.dll (schema version 6)."""
        image = self.image("apisetschema.dll")
        section = next((s for s in (image.sections if image else []) if s[0] == b".apiset"), None)
        if section is None:
            raise BadImage("%s has no apisetschema.dll with an .apiset section" % self.folder)
        data = image.data[section[3]:section[3] + section[4]]
        version, _, _, count, entries = struct.unpack_from("<IIIII", data, 0)
        if version != 6:
            raise BadImage("apisetschema.dll: API set schema version %d, not 6" % version)

        def text(offset, length):
            return data[offset:offset + length].decode("utf-16-le").lower()

        sets = {}
        for i in range(count):
            _, name_offset, name_length, hashed_length, values, value_count = struct.unpack_from(
                "<IIIIII", data, entries + 24 * i)
            hosts = [struct.unpack_from("<IIIII", data, values + 20 * j) for j in range(value_count)]
            # The default host is the value with no importing module named.
            default = next((h for h in hosts if h[2] == 0), hosts[0] if hosts else None)
            if default is not None and default[4]:
                sets[text(name_offset, hashed_length)] = text(default[3], default[4])
        return sets


def check(path, wine):
    """Problems (texts) and a summary of one file's imports."""
    image = Image(path)
    problems = []
    if image.machine != wine.machine:
        return ["it is built for %s, Wine's DLLs in %s for %s" % (
            MACHINES.get(image.machine, hex(image.machine)), wine.folder,
            MACHINES.get(wine.machine, hex(wine.machine)))], ""
    tables = [("", image.imports()), (" (delay-loaded)", image.delay_imports())]
    functions = 0
    for kind, table in tables:
        for dll, entries in table:
            functions += len(entries)
            lower = dll.lower()
            if RUNTIME_DLL.match(lower):
                problems.append("it imports the runtime DLL %s%s: link the runtime statically" % (dll, kind))
                continue
            host = wine.resolve(dll)
            exports = wine.exports(host) if host else None
            if exports is None:
                problems.append("it imports %s%s, which is no system DLL: Wine has none of that name" % (dll, kind))
                continue
            names, ordinals = exports
            via = "" if host == lower else " (served by %s)" % host
            for entry in entries:
                if isinstance(entry, int):
                    if entry not in ordinals:
                        problems.append("%s%s has no export of ordinal %d%s" % (dll, via, entry, kind))
                elif entry not in names:
                    problems.append("%s%s has no function %s%s" % (dll, via, entry, kind))
    summary = "%d DLLs (%d delay-loaded) and %d functions imported" % (
        len(tables[0][1]) + len(tables[1][1]), len(tables[1][1]), functions)
    return problems, summary


def default_dlls():
    root = os.environ.get("QUORRA_DEPS_DIR") or "/var/cache/quorra-deps"
    return os.path.join(root, "wine32", "i386-windows")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dlls", default=default_dlls(), help="Wine's PE DLLs of the files' architecture")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if not os.path.isdir(args.dlls):
        print("check-imports: no Wine DLLs in %s (tools/bootstrap-wine32.sh unpacks them)" % args.dlls, file=sys.stderr)
        return 2
    try:
        wine = WineDlls(args.dlls)
    except (OSError, BadImage, struct.error) as error:
        print("check-imports: %s" % error, file=sys.stderr)
        return 2
    failed = False
    for path in args.files:
        try:
            problems, summary = check(path, wine)
        except (OSError, BadImage, struct.error) as error:
            problems, summary = ["it cannot be read: %s" % error], ""
        if problems:
            failed = True
            for problem in problems:
                print("check-imports: %s: %s" % (path, problem), file=sys.stderr)
        else:
            print("%s: %s, all found in Wine's DLLs" % (path, summary))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
