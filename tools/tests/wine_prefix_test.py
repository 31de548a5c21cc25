#!/usr/bin/env python3
"""tools/wine-prefix.sh on prefix layouts made by hand (no Wine needed): a
seeded prefix passes its check, and the check refuses each way a prefix can
reach the host: a profile folder linked to the home, Z: on the root, a drive
on a plain host folder, a wine-root that shows a home."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine-prefix.sh")
HOME = os.path.expanduser("~")


def run(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=60)


class WinePrefixTest(unittest.TestCase):
    def setUp(self):
        # A build tree of its own: the wine-root lives in it.
        self.build = tempfile.mkdtemp(prefix="wine-prefix-test-", dir=os.environ.get("QUORRA_TEST_TMP"))
        self.addCleanup(shutil.rmtree, self.build)
        self.prefix = os.path.join(self.build, "wineprefix")
        seeded = run("seed", self.prefix, self.build)
        self.assertEqual(seeded.returncode, 0, seeded.stderr)
        self.root = os.path.join(self.build, "wine-root")
        self.user = os.path.join(self.prefix, "drive_c", "users", os.listdir(os.path.join(self.prefix, "drive_c", "users"))[0])

    def relink(self, path, target):
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            os.rmdir(path)
        os.symlink(target, path)

    def test_a_seeded_prefix_passes_and_shows_only_the_checkout_and_programs(self):
        checked = run("check", self.prefix)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertEqual(os.path.realpath(os.path.join(self.prefix, "dosdevices", "z:")), os.path.realpath(self.root))
        for folder in ("Desktop", "Documents", "Downloads", "AppData/Roaming/Microsoft/Windows/Templates"):
            path = os.path.join(self.user, folder)
            self.assertTrue(os.path.isdir(path) and not os.path.islink(path), folder)
        self.assertTrue(os.access(os.path.join(self.root, "bin", "ln"), os.X_OK))
        links = [os.path.join(d, n) for d, subs, files in os.walk(self.root) for n in subs + files
                 if os.path.islink(os.path.join(d, n))]
        # The checkout (and a build tree outside it) at its own absolute path under Z:.
        checkout = os.path.realpath(os.path.join(os.path.dirname(TOOL), ".."))
        shown = sorted({checkout, os.path.realpath(self.build)} if not os.path.realpath(self.build).startswith(
            checkout + "/") else {checkout})
        self.assertEqual(sorted(os.readlink(link) for link in links), shown)
        self.assertEqual(sorted(links), [self.root + folder for folder in shown])
        view = run("view", os.path.join(checkout, "README.md"), self.build)
        self.assertEqual(view.stdout.strip(), self.root + checkout + "/README.md")
        self.assertNotEqual(run("view", "/etc/passwd", self.build).returncode, 0)

    def test_refuses_a_prefix_that_reaches_the_host(self):
        cases = [
            ("profile folder linked to the home", lambda: self.relink(os.path.join(self.user, "Downloads"), HOME),
             "Downloads links to"),
            ("Templates deep in the profile linked to the home",
             lambda: self.relink(os.path.join(self.user, "AppData/Roaming/Microsoft/Windows/Templates"), HOME),
             "Templates links to"),
            ("profile folder linked into the home",
             lambda: self.relink(os.path.join(self.user, "Documents"), os.path.join(HOME, "Documents")),
             "Documents links to"),
            ("Z: on the host's root", lambda: self.relink(os.path.join(self.prefix, "dosdevices", "z:"), "/"),
             "drive z: maps /,"),
            ("another drive on the home", lambda: os.symlink(HOME, os.path.join(self.prefix, "dosdevices", "h:")),
             "drive h: maps"),
            ("a drive on a host folder that is no wine-root",
             lambda: os.symlink(tempfile.gettempdir(), os.path.join(self.prefix, "dosdevices", "d:")),
             "no build tree's wine-root"),
            ("a raw device drive", lambda: os.symlink("/dev/sr0", os.path.join(self.prefix, "dosdevices", "d::")),
             "host device"),
            ("a wine-root that shows the root",
             lambda: os.symlink("/", os.path.join(self.root, "host")), "shows / (through"),
            ("a wine-root that shows a folder above the home",
             lambda: os.symlink(os.path.dirname(HOME) or "/", os.path.join(self.root, "bin", "up")), "shows"),
        ]
        for name, spoil, reason in cases:
            with self.subTest(name):
                self.setUp()
                spoil()
                checked = run("check", self.prefix)
                self.assertEqual(checked.returncode, 1, checked.stderr)
                self.assertIn("refusing the Wine prefix", checked.stderr)
                self.assertIn(reason, checked.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
