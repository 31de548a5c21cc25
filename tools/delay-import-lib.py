#!/usr/bin/env python3
"""Makes a delay-loading import library for one system DLL.

  delay-import-lib.py NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT [--stdcall]

The toolchain ships ordinary import libraries only; this derives the DLL's
function list from one of them (its __imp_ symbols that have a call thunk;
data exports cannot be delay-loaded and are left out) and has dlltool write
the delay-loading library. --stdcall is for 32-bit x86, where the symbols
carry a leading underscore and an @N suffix that the DLL's export names lack.
"""

import os
import subprocess
import sys


def functions(nm, import_library, stdcall):
    listing = subprocess.run([nm, import_library], check=True, capture_output=True, text=True).stdout
    thunks, imports = set(), set()
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        kind, symbol = parts[-2], parts[-1]
        if kind == "I" and symbol.startswith("__imp_"):
            imports.add(symbol[len("__imp_"):])
        elif kind == "T":
            thunks.add(symbol)
    names = []
    for symbol in sorted(imports & thunks):
        if stdcall:
            if not symbol.startswith("_"):
                continue  # fastcall and other decorations: none of ours
            symbol = symbol[1:]
        names.append(symbol)
    return names


def main():
    args = [a for a in sys.argv[1:] if a != "--stdcall"]
    stdcall = "--stdcall" in sys.argv[1:]
    if len(args) != 5:
        sys.exit(__doc__)
    nm, dlltool, import_library, dll_name, output = args
    names = functions(nm, import_library, stdcall)
    if not names:
        sys.exit("delay-import-lib: no functions in %s" % import_library)
    definition = output + ".def"
    with open(definition, "w") as f:
        f.write("LIBRARY %s\nEXPORTS\n" % dll_name)
        f.writelines(name + "\n" for name in names)
    if os.path.exists(output):
        os.remove(output)
    subprocess.run([dlltool] + (["--kill-at"] if stdcall else []) +
                   ["--input-def", definition, "--dllname", dll_name, "--output-delaylib", output], check=True)


if __name__ == "__main__":
    main()
