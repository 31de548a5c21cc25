"""Window runs: the installer in normal mode under an X server of the run's
own, driven through the UI engine's test channel.

Each case hands the engine a script (window/lib.js and the case's script; the
engine runs it in the page once the page has loaded, see
QUORRA_UI_TEST_SCRIPT) that waits for pages, takes screenshots in English and
in Japanese, and clicks as a user would; its report lines go to report.txt in
the run's folder. The checks read the report, the screenshots (each must show
a drawn page, and the Japanese one must differ from the English one), the
machine and the requests the services double recorded. Screenshots are kept as
PNG files in the run's folder (shot-NAME.png), also when the run passed.
"""

import json
import os
import struct
import zlib

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window")
WINDOW_TIMEOUT = 240
# A drawn page: more colours than a blank or one-colour window has, and no
# colour covering nearly all of it.
MIN_COLOURS = 16
MAX_SHARE_OF_ONE_COLOUR = 0.985


# ---------------------------------------------------------------- images

def read_bmp(path):
    """(width, height, rows of bytes RGB, top-down) of a 24-bit BMP file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM" or len(data) < 54:
        raise ValueError("not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    if bits != 24:
        raise ValueError("%d bits per pixel, not 24" % bits)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        start = offset + stride * (abs(height) - 1 - y if height > 0 else y)
        bgr = data[start:start + width * 3]
        if len(bgr) != width * 3:
            raise ValueError("the file is cut short")
        rgb = bytearray(len(bgr))
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        rows.append(bytes(rgb))
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def colour_counts(rows):
    counts = {}
    for row in rows:
        for i in range(0, len(row), 3):
            pixel = row[i:i + 3]
            counts[pixel] = counts.get(pixel, 0) + 1
    return counts


def keep_screenshot(run_dir, name):
    """Converts shot-NAME.bmp to PNG (the BMP goes); returns (rows, problem or None)."""
    bmp = os.path.join(run_dir, "shot-%s.bmp" % name)
    if not os.path.exists(bmp):
        return None, "no screenshot %s" % name
    try:
        width, height, rows = read_bmp(bmp)
    except ValueError as e:
        return None, "screenshot %s: %s" % (name, e)
    write_png(os.path.join(run_dir, "shot-%s.png" % name), width, height, rows)
    os.remove(bmp)
    counts = colour_counts(rows)
    top = max(counts.values())
    if len(counts) < MIN_COLOURS or top > MAX_SHARE_OF_ONE_COLOUR * width * height:
        return rows, "screenshot %s looks blank: %d colours, one covers %.1f%%" % (
            name, len(counts), 100.0 * top / (width * height))
    return rows, None


# ---------------------------------------------------------------- the run

def script(run_dir_windows, case_script):
    parts = ["var E2E = {dir: %s};" % json.dumps(run_dir_windows)]
    for name in ("lib.js", case_script):
        with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
            parts.append(f.read())
    return "(function () {\n%s\n})();\n" % "\n".join(parts)


def window_step(h, config, run_dir, *args, name="installer"):
    step = h.installer(config, *args, name=name, timeout=WINDOW_TIMEOUT)
    # A debug log in the prefix tells what the window did when a run fails.
    step["env"] = {"CORVANE_LOG_LEVEL": "debug", "QUORRA_UI_TEST_SCRIPT": h.windows_path(os.path.join(run_dir, "test-script.js")),
                   "QUORRA_UI_TEST_REPORT": h.windows_path(os.path.join(run_dir, "report.txt"))}
    return step


def wait_for_report_line(line, seconds):
    """A host step: waits until the report holds the line (the window's
    process may be another than the step's)."""
    return {"name": "wait-for-" + line, "timeout": seconds + 30,
            "host": ["python3", "-c", WAIT_FOR_LINE, line, str(seconds)]}


WAIT_FOR_LINE = """
import os, sys, time
path = os.path.join(os.environ["E2E_RUN_DIR"], "report.txt")
deadline = time.time() + float(sys.argv[2])
while time.time() < deadline:
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(path) else []
    if sys.argv[1] in lines or any(l.startswith("timed out") for l in lines):
        sys.exit(0)
    time.sleep(0.3)
sys.exit(1)
"""


class WindowRun:
    def __init__(self, h, config, name, world, case_script, steps_before, window_args=(), after=()):
        self.h = h
        run_dir = h.run_folder(config, name)
        steps = list(steps_before) + [window_step(h, config, run_dir, *window_args)] + list(after)
        self.run_dir, self.results, self.machine, self.requests = h.run_case_steps(
            config, name, world, steps, files={"test-script.js": script(h.windows_path(run_dir) + "\\", case_script)},
            display=True)
        self.check = h.Check(self.run_dir)
        report = os.path.join(self.run_dir, "report.txt")
        self.report = []
        if os.path.exists(report):
            with open(report, encoding="utf-8", errors="replace") as f:
                self.report = f.read().splitlines()
        for line in self.report:
            self.check.that(not line.startswith("timed out"), "the script %s" % line)
        if os.path.exists(os.path.join(self.run_dir, "shot-timed-out.bmp")):
            keep_screenshot(self.run_dir, "timed-out")  # what the window showed instead
        self.check.that("end" in self.report, "the script did not get to its end: %r" % self.report[-5:])

    def text(self, name):
        prefix = "text %s " % name
        return next((line[len(prefix):] for line in self.report if line.startswith(prefix)), None)

    def pages_in_both_languages(self, *pages):
        """Screenshots NAME-en and NAME-ja of each page, drawn and different,
        the Japanese page's text in Japanese."""
        for page in pages:
            shots = {}
            for language in ("en", "ja"):
                name = "%s-%s" % (page, language)
                self.check.that("shot %s true" % name in self.report, "no screenshot %s was taken" % name)
                shots[language], problem = keep_screenshot(self.run_dir, name)
                self.check.that(problem is None, problem)
            self.check.that(shots["en"] is None or shots["en"] != shots["ja"],
                            "the %s page looks the same in Japanese and in English" % page)
            japanese = self.text(page + "-ja") or ""
            self.check.that(any("\u3040" <= c <= "\u30ff" or "\u4e00" <= c <= "\u9fff" for c in japanese),
                            "the %s page's text in Japanese: %r" % (page, japanese))
            self.check.that(self.text(page + "-en") and self.text(page + "-en") != japanese,
                            "the %s page's text in English: %r" % (page, self.text(page + "-en")))

    def shots(self, *names):
        for name in names:
            self.check.that("shot %s true" % name in self.report, "no screenshot %s was taken" % name)
            _, problem = keep_screenshot(self.run_dir, name)
            self.check.that(problem is None, problem)

    def clicks(self):
        """The buttons of the "ClickButton" events the double received."""
        return [data.get("Button") or data.get("button") for kind, data in self.requests.answered_events()
                if kind == "ClickButton"]

    def expect_clicks(self, *buttons):
        clicks = self.clicks()
        for button in buttons:
            self.check.that(button in clicks, "no ClickButton event for %s among %r" % (button, clicks))

    def ended(self, name="installer", code=0):
        self.h.check_exit(self.check, self.results, code, name)


def case_window_fresh_install(h, config, name="window-fresh-install"):
    run = WindowRun(h, config, name, h.world_with_packages(config), "fresh-install.js", [])
    run.ended()
    run.pages_in_both_languages("welcome", "finish")
    run.shots("progress-en")
    h.check_installed(run.check, run.machine, h.OLD_VERSION)
    run.expect_clicks("Install", "Finish")
    # "Launch" was left ticked on the finish page.
    run.check.that(run.machine.starts("desktop"), "the application was not started after the install")
    return run.check


def case_window_modify_repair(h, config):
    world = h.world_with_packages(config, offers=[h.offer("application", h.OLD_VERSION)])
    before = [h.seed_installed(config), h.lose_a_file()]
    run = WindowRun(h, config, "window-modify-repair", world, "modify-repair.js", before, ["--modify"])
    run.ended()
    run.pages_in_both_languages("modify", "done")
    h.check_installed(run.check, run.machine, h.OLD_VERSION, shortcut=False)
    run.expect_clicks("Repair", "Close")
    return run.check


def case_window_latest_version(h, config):
    world = h.world_with_packages(config, offers=[h.offer("application", h.OLD_VERSION)])
    run = WindowRun(h, config, "window-latest-version", world, "latest-version.js", [h.seed_installed(config)])
    run.ended()
    run.pages_in_both_languages("latest")
    run.check.equal(h.detected(run.requests), ["LatestVersion"], "detected scenarios")
    run.check.equal(run.requests.of("cdn"), [], "downloads when the latest version is installed")
    run.expect_clicks("Close")
    return run.check


def case_window_service_down(h, config):
    world = h.world_with_packages(config, down=["update"])
    run = WindowRun(h, config, "window-update-service-down", world, "service-down.js", [h.seed_installed(config)])
    run.ended()
    run.pages_in_both_languages("error")
    error = next((line[len("error "):] for line in run.report if line.startswith("error ")), "")
    run.check.that(error.strip(), "the error page shows no text")
    run.check.that(run.requests.of("update"), "the update service was not asked")
    run.check.equal(run.requests.of("cdn"), [], "downloads without the update service")
    return run.check


def case_window_close_during_install(h, config):
    # The package answers late, so the close lands while the install runs.
    slow = {"role": "cdn", "path": ".msi", "answers": [{"delay": 8}], "forever": True}
    run = WindowRun(h, config, "window-close-during-install", h.world_with_packages(config, faults=[slow]),
                    "close-during-install.js", [])
    run.ended()
    h.check_not_installed(run.check, run.machine)
    interrupts = [data for kind, data in run.requests.answered_events() if kind == "Interrupt"]
    run.check.that(interrupts, "no Interrupt event: the close did not cancel the install")
    return run.check


def case_window_repeated_runs(h, config):
    # Window runs one after another on one booted prefix whose server stays
    # (as on a machine that runs on): each must end, not only the first.
    world = h.world_with_packages(config, offers=[h.offer("application", h.OLD_VERSION)])
    run_dir = h.run_folder(config, "window-repeated-runs")
    later = [window_step(h, config, run_dir, name="installer-%d" % n) for n in (2, 3)]
    persistent = {"name": "persistent-server", "host": [h.WINESERVER, "-p"]}
    run = WindowRun(h, config, "window-repeated-runs", world, "close-at-once.js",
                    [persistent, {"name": "boot", "argv": ["wineboot"]}, h.seed_installed(config)],
                    after=later + [{"name": "server-end", "host": [h.WINESERVER, "-k"]}])
    for name in ("installer", "installer-2", "installer-3"):
        run.ended(name)
    run.check.equal(run.report.count("end"), 3, "runs whose script got to its end")
    run.check.equal(h.detected(run.requests), ["LatestVersion"] * 3, "detected scenarios")
    return run.check


def case_window_self_update(h, config):
    # The old copy's window must close once the new copy runs: it ends as a
    # finished run does ("Complete" sent), and the new copy shows its page.
    world = h.world_with_packages(
        config, offers=[h.offer("installer", h.NEW_VERSION, "https://{cdn}/installer/installer.exe", times=1),
                        h.offer("application", h.OLD_VERSION)],
        files={"/installer/installer.exe": config["product"]})
    run = WindowRun(h, config, "window-self-update", world, "self-update.js", [h.seed_installed(config)],
                    after=[wait_for_report_line("end", 150)])
    run.ended()
    run.shots("latest-en")
    run.check.equal(len(run.requests.of("cdn", "/installer/installer.exe")), 1, "downloads of the newer installer")
    run.check.equal(sorted(h.detected(run.requests)), ["InstallerUpdate", "LatestVersion"], "detected scenarios")
    completes = [data for kind, data in run.requests.answered_events() if kind == "Complete"]
    run.check.that(len(completes) == 2, "a Complete from each copy: %r" % completes)
    return run.check


def case_window_crash_reporter(h, config):
    # The crashing run starts the reporter and ends; the reporter's window
    # runs the script.
    run = WindowRun(h, config, "window-crash-reporter", h.world_with_packages(config), "crash-reporter.js", [],
                    ["--crash-test-type", "access-violation"], after=[wait_for_report_line("end", 150)])
    run.pages_in_both_languages("form", "sent")
    # The report's text fields stand behind its dump: the double keeps them apart.
    reports = [r.get("fields") or {} for r in run.requests.of("bugreport", "/bug")]
    run.check.that(any(r.get("tester-email") == "window-run@example.com" and
                       "clicked through the window run" in r.get("description", "") for r in reports),
                   "no report with the e-mail and the description: %r" % reports)
    run.check.that(run.requests.of("bugreport", "/attachment"), "the report's logs were not attached")
    return run.check


def cases(h):
    """{name: (function(config), needs)} for the harness's table."""
    def bind(function):
        return lambda config: function(h, config)
    return {name: (bind(function), h.PRODUCT) for name, function in (
        ("window-fresh-install", case_window_fresh_install),
        ("window-modify-repair", case_window_modify_repair),
        ("window-latest-version", case_window_latest_version),
        ("window-update-service-down", case_window_service_down),
        ("window-self-update", case_window_self_update),
        ("window-repeated-runs", case_window_repeated_runs),
        ("window-close-during-install", case_window_close_during_install),
        ("window-crash-reporter", case_window_crash_reporter))}
