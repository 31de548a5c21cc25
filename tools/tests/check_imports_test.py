#!/usr/bin/env python3
"""tools/check-imports.py against Wine's 32-bit DLLs, on tiny i686 programs
that each import one thing: what Wine has passes (by name, by ordinal,
through an API set, delay-loaded), and each kind of fault fails with its
reason. Exit code 77 (skipped) without the i686 compiler or Wine's DLLs."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK = os.path.join(TOOLS, "check-imports.py")
DLLS = os.path.join(os.environ.get("QUORRA_DEPS_DIR") or "/var/cache/quorra-deps", "wine32", "i386-windows")
GCC = shutil.which("i686-w64-mingw32-gcc-posix") or shutil.which("i686-w64-mingw32-gcc")
DLLTOOL = shutil.which("i686-w64-mingw32-dlltool")

# name: (DLL, function, ordinal, delay-loaded, the reason it fails or None)
PROGRAMS = {
    "by-name": ("kernel32.dll", "GetTickCount", None, False, None),
    "by-ordinal": ("ws2_32.dll", "Ws2Function", 115, False, None),
    "api-set": ("api-ms-win-core-synch-l1-2-0.dll", "Sleep", None, False, None),
    "delayed": ("version.dll", "GetFileVersionInfoSizeW", None, True, None),
    "missing-function": ("kernel32.dll", "QuorraNoSuchFunction", None, False,
                         "kernel32.dll has no function QuorraNoSuchFunction"),
    "missing-ordinal": ("ws2_32.dll", "Ws2Function", 60000, False, "ws2_32.dll has no export of ordinal 60000"),
    "missing-in-api-set": ("api-ms-win-core-synch-l1-2-0.dll", "QuorraNoSuchFunction", None, False,
                           "(served by kernelbase.dll) has no function QuorraNoSuchFunction"),
    "missing-delayed": ("version.dll", "QuorraNoSuchFunction", None, True,
                        "version.dll has no function QuorraNoSuchFunction (delay-loaded)"),
    "missing-dll": ("quorra-missing.dll", "Anything", None, False,
                    "it imports quorra-missing.dll, which is no system DLL"),
    "runtime-dll": ("libstdc++-6.dll", "_ZSt9terminatev", None, False,
                    "it imports the runtime DLL libstdc++-6.dll: link the runtime statically"),
    "runtime-dll-delayed": ("libwinpthread-1.dll", "pthread_self", None, True,
                            "it imports the runtime DLL libwinpthread-1.dll (delay-loaded)"),
}


class CheckImportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="check-imports-test-", dir=os.environ.get("QUORRA_TEST_TMP"))
        for name, (dll, function, ordinal, delayed, _) in PROGRAMS.items():
            base = os.path.join(cls.folder, name)
            with open(base + ".def", "w") as f:
                f.write("LIBRARY %s\nEXPORTS\n%s%s\n" % (dll, function, " @%d NONAME" % ordinal if ordinal else ""))
            with open(base + ".c", "w") as f:
                f.write("__declspec(dllimport) int %s(void);\nint main(void) { return %s(); }\n" % (function, function))
            subprocess.run([DLLTOOL, "-d", base + ".def", "-y" if delayed else "-l", base + ".a"], check=True)
            subprocess.run([GCC, "-o", base + ".exe", base + ".c", base + ".a"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def check(self, *names):
        return subprocess.run([sys.executable, CHECK, "--dlls", DLLS] + [os.path.join(self.folder, n + ".exe") for n in names],
                              capture_output=True, text=True, timeout=300)

    def test_what_wine_has_passes(self):
        good = [name for name, program in PROGRAMS.items() if program[4] is None]
        checked = self.check(*good)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("delayed.exe: 3 DLLs (1 delay-loaded)", checked.stdout)

    def test_each_fault_fails_with_its_reason(self):
        for name, program in PROGRAMS.items():
            if program[4] is None:
                continue
            with self.subTest(name):
                checked = self.check("by-name", name)
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertIn(program[4], checked.stderr)
                self.assertNotIn("by-name.exe", checked.stderr)

    def test_another_architecture_fails(self):
        # A 64-bit program checked against the 32-bit DLLs.
        program = os.path.join(self.folder, "wide.exe")
        subprocess.run([GCC.replace("i686-w64", "x86_64-w64"), "-o", program, os.path.join(self.folder, "by-name.c")],
                       check=True)
        checked = subprocess.run([sys.executable, CHECK, "--dlls", DLLS, program], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 1)
        self.assertIn("it is built for x86-64", checked.stderr)


if __name__ == "__main__":
    if not (GCC and DLLTOOL and os.path.isfile(os.path.join(DLLS, "kernel32.dll"))):
        print("skipped: needs i686-w64-mingw32-gcc and Wine's 32-bit DLLs in %s (tools/bootstrap-wine32.sh)" % DLLS)
        sys.exit(77)
    unittest.main(verbosity=2)
