#!/usr/bin/env python3
"""Checks that an executable statically imports only libraries Windows loads
from its protected set (KnownDLLs) or always has loaded.

  check_imports.py OBJDUMP EXECUTABLE

Any other library named in the import table would be looked for in the
executable's own folder first, before its entry point runs: a namesake
planted in a download folder would run inside the elevated installer.
Those libraries are delay-loaded instead (projects/installer/CMakeLists.txt).
"""

import re
import subprocess
import sys

# The KnownDLLs of Windows 10, and ntdll, which every process has loaded.
PROTECTED = {
    "kernel32", "kernelbase", "user32", "gdi32", "gdi32full", "advapi32", "shell32", "shlwapi", "ole32", "oleaut32",
    "comdlg32", "ws2_32", "msvcrt", "rpcrt4", "sechost", "setupapi", "imm32", "psapi", "normaliz", "nsi",
    "combase", "wldap32", "imagehlp", "msctf", "clbcatq", "coml2", "difxapi", "gdiplus", "shcore", "ntdll",
}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    dump = subprocess.run([sys.argv[1], "-p", sys.argv[2]], check=True, capture_output=True, text=True).stdout
    imported = sorted({m.lower() for m in re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.MULTILINE)})
    if not imported:
        sys.exit("%s: no import table found" % sys.argv[2])
    exposed = [name for name in imported if name.rsplit(".", 1)[0] not in PROTECTED]
    print("statically imported: %s" % ", ".join(imported))
    if exposed:
        sys.exit("%s imports libraries Windows may load from its own folder: %s" % (sys.argv[2], ", ".join(exposed)))


if __name__ == "__main__":
    main()
