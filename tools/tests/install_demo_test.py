#!/usr/bin/env python3
"""Tests of tools/install-demo.sh.

  install_demo_test.py args
      the command line: --help names every job; a wrong command line is
      refused at once (exit 2, a message naming it) before anything is set up
  install_demo_test.py mode JOB --config BUILD/e2e/config.json
      runs the demo's job against the build tree (what the script runs once
      its set-up is done) and checks what it tells
"""

import json
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "install-demo.sh")
E2E = os.path.join(ROOT, "tools", "e2e", "e2e.py")
JOBS = ("install", "update", "repair", "uninstall", "window")
SKIPPED = 77

# What each job's report must hold, line by line (a line starts with the text).
EXPECTED = {
    "install": ["Exit code: 0 (succeeded)",
                "Installed: Tessaly Quorra 9.1.57803.1174 in C:\\Program Files\\Pellworth\\Quorra\\Pellworth\\Quorra\\",
                "  Quorra.exe (",
                "  Install root C:\\Program Files\\Pellworth\\Quorra: given to the package as INSTALLDIR_ROOT",
                "Registry record: HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{",
                "Autorun: \"C:\\Program Files\\Pellworth\\Quorra\\Pellworth\\Quorra\\Quorra.exe\"",
                "Shortcuts: install-folder shortcut C:\\Program Files\\Pellworth\\Quorra\\Pellworth\\Quorra.lnk; "
                "desktop and Start menu asked of the package: desktop=1;startmenu=1",
                "Application's service \"Quorra Service\": ",
                "  Complete",
                "Installer's log: "],
    "update": ["Exit code: 0 (succeeded)", "Installed: Tessaly Quorra 9.2.0.0 in C:\\Program Files\\Tessaly\\",
               "  Install root C:\\Program Files\\Tessaly: ", "  Complete"],
    "repair": ["Exit code: 0 (succeeded)", "Installed: Tessaly Quorra 9.1.57803.1174 in ",
               "  service-controller.exe (", "  Complete"],
    "uninstall": ["Exit code: 0 (succeeded)", "Installed: nothing", "Autorun: none",
                  "Shortcuts: install-folder shortcut none", "  Complete"],
    "window": ["Exit code: 0 (succeeded)", "Installed: Tessaly Quorra 9.1.57803.1174 in ", "Screenshots:",
               "  Complete"],
}


def run_script(*args, build_dir):
    """(exit code, stdout, stderr); a script that is still at work after 20 s
    is stopped with all it started and answers None."""
    env = dict(os.environ, QUORRA_BUILD_DIR=build_dir)
    process = subprocess.Popen([SCRIPT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env, start_new_session=True)
    try:
        out, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return None, out, err
    return process.returncode, out, err


def test_args():
    failures = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUORRA_TEST_TMP")) as temp:
        build_dir = os.path.join(temp, "build")
        for args in (["--help"], ["-h"]):
            code, out, err = run_script(*args, build_dir=build_dir)
            if code != 0 or not all(job in out for job in JOBS) or "Usage:" not in out:
                failures.append("%s: exit %s, %r" % (args, code, out[:300]))
        # Each is refused before any set-up: no bootstrap output, no build tree.
        for args, named in ((["instal"], '"instal"'), (["--silent"], '"--silent"'), ([""], '""'),
                            (["Install"], '"Install"'), (["install", "update"], "2 arguments"),
                            (["window", "--help"], "2 arguments")):
            code, out, err = run_script(*args, build_dir=build_dir)
            if code != 2 or named not in err or out or "bootstrap" in err:
                failures.append("%s: exit %s, stdout %r, stderr %r" % (args, code, out[:200], err[:300]))
        if os.path.exists(build_dir):
            failures.append("a refused command line set up a build tree")
    return failures


def test_mode(job, config_path):
    with open(config_path) as f:
        if not json.load(f).get("product"):
            print("the installer is not part of this build")
            return None
    done = subprocess.run([sys.executable, E2E, "demo", job, "--config", config_path], capture_output=True,
                          text=True, timeout=600)
    print(done.stdout)
    failures = [] if done.returncode == 0 else ["exit %d: %s" % (done.returncode, done.stderr[-2000:])]
    lines = done.stdout.splitlines()
    for expected in EXPECTED[job]:
        if not any(line.startswith(expected) for line in lines):
            failures.append("no line starts with %r" % expected)
    if job == "window":
        shots = [line.strip() for line in lines[lines.index("Screenshots:") + 1:] if line.startswith("  ")] \
            if "Screenshots:" in lines else []
        pngs = [path for path in shots if path.endswith(".png")]
        if not pngs or not all(os.path.isfile(path) for path in pngs):
            failures.append("the screenshots listed are not files: %r" % shots)
    return failures


def main():
    if sys.argv[1:2] == ["args"]:
        failures = test_args()
    elif len(sys.argv) == 5 and sys.argv[1] == "mode" and sys.argv[3] == "--config":
        failures = test_mode(sys.argv[2], sys.argv[4])
        if failures is None:
            return SKIPPED
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
