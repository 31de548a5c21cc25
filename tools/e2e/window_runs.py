"""Window runs: the installer in normal mode under an X server of the run's
own, driven through the UI engine's test channel.

Each case hands the engine a script (window/lib.js and the case's script; the
engine runs it in the page once the page has loaded, see
QUORRA_UI_TEST_SCRIPT) that waits for pages, takes screenshots in English,
Japanese and German, and clicks as a user would; its report lines go to
report.txt in the run's folder. The checks read the report, the screenshots
(each must show a drawn page, and each translation must differ from the
English one), the
machine and the requests the services double recorded. Screenshots are kept as
PNG files in the run's folder (shot-NAME.png), also when the run passed.

The cases that show pages run at 144 dpi as well (CASE-144, in a run folder
of that name; its screenshots are shot-NAME-144.png). Wine 8 takes the scale
from HKCU\\Control Panel\\Desktop LogPixels when that is set, else from
HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts
LogPixels, each process as it starts (measured: a process sees a change made
before it starts, and the HKCU value wins over the HKLM one); the run sets the
HKCU value in its prefix copy before the installer starts, on an X screen as
much larger. The script reports the boxes of each screenshot's headings and
buttons as drawn; the 144 dpi run checks each height against the 96 dpi run's
(times 1.5, within two pixels) and the screenshots' sizes likewise.
"""

import json
import os
import struct
import zlib

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window")
WINDOW_TIMEOUT = 240
# The scale the page-bearing cases also run at, and how far a drawn height
# may stray from the 96 dpi one times the ratio (rounding of line boxes).
SCALED_DPI = 144
SCALE_SLACK = 2
# Screenshots of a run at another scale carry its dpi: run folder -> suffix.
SCREENSHOT_SUFFIX = {}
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
    write_png(os.path.join(run_dir, "shot-%s%s.png" % (name, SCREENSHOT_SUFFIX.get(run_dir, ""))), width, height, rows)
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


def dpi_step(dpi):
    """Sets the scale Wine gives the processes started after it."""
    return {"name": "dpi-%d" % dpi, "argv": ["reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                                             "/t", "REG_DWORD", "/d", str(dpi), "/f"]}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24]) if head[:8] == b"\x89PNG\r\n\x1a\n" else None


def bmp_size(path):
    with open(path, "rb") as f:
        head = f.read(26)
    return (struct.unpack_from("<i", head, 18)[0], abs(struct.unpack_from("<i", head, 22)[0])) if len(head) == 26 else None


def reported_boxes(lines):
    """{(shot, tag, index): (left, top, width, height)} of the "box" lines."""
    boxes = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 8 and parts[0] == "box":
            boxes[tuple(parts[1:4])] = tuple(int(v) for v in parts[4:])
    return boxes


class WindowRun:
    def __init__(self, h, config, name, world, case_script, steps_before, window_args=(), after=()):
        self.h = h
        # The case's run at another scale (see the module's notes).
        self.dpi = config.get("window_dpi", 96)
        base_name = name
        if self.dpi != 96:
            name = "%s-%d" % (name, self.dpi)
            steps_before = [dpi_step(self.dpi)] + list(steps_before)
        run_dir = h.run_folder(config, name)
        if self.dpi != 96:
            SCREENSHOT_SUFFIX[run_dir] = "-%d" % self.dpi
        steps = list(steps_before) + [window_step(h, config, run_dir, *window_args)] + list(after)
        screen = "%dx%dx24" % (1024 * self.dpi // 96, 768 * self.dpi // 96) if self.dpi != 96 else True
        self.run_dir, self.results, self.machine, self.requests = h.run_case_steps(
            config, name, world, steps, files={"test-script.js": script(h.windows_path(run_dir) + "\\", case_script)},
            display=screen)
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
        self.check.that("dpi %d" % self.dpi in self.report, "the window's scale: %r" % [
            line for line in self.report if line.startswith("dpi ")])
        if self.dpi != 96:
            self.scaled_like(h.run_folder(config, base_name), config)

    def scaled_like(self, base_dir, config):
        """Each heading's and button's height, and each screenshot's size, is
        the 96 dpi run's times the ratio (within SCALE_SLACK pixels)."""
        base_report = os.path.join(base_dir, "report.txt")
        if not os.path.exists(base_report) or os.path.getmtime(base_report) < os.path.getmtime(config["product"]):
            self.check.that(False, "no report of this case at 96 dpi newer than the program in %s: run %s first" % (
                base_dir, os.path.basename(base_dir)))
            return
        with open(base_report, encoding="utf-8", errors="replace") as f:
            base = reported_boxes(f.read().splitlines())
        ours = reported_boxes(self.report)
        ratio = self.dpi / 96.0
        common = sorted(set(base) & set(ours))
        self.check.that(any(key[1] in ("h1", "h2") for key in common) and any(key[1] == "button" for key in common),
                        "no heading and button reported at both scales: %r" % common)
        for key in common:
            expected = base[key][3] * ratio
            self.check.that(abs(ours[key][3] - expected) <= SCALE_SLACK, "the height of %s on %s: %d at %d dpi, "
                            "%d at 96 dpi (expected %.1f)" % (" ".join(key[1:]), key[0], ours[key][3], self.dpi,
                                                            base[key][3], expected))
        for shot in sorted({key[0] for key in common}):
            size, base_size = bmp_size(os.path.join(self.run_dir, "shot-%s.bmp" % shot)), png_size(
                os.path.join(base_dir, "shot-%s.png" % shot))
            self.check.that(size and base_size and all(abs(a - b * ratio) <= SCALE_SLACK for a, b in zip(size, base_size)),
                            "screenshot %s: %r at %d dpi, %r at 96 dpi" % (shot, size, self.dpi, base_size))

    def reported(self, prefix):
        """The rest of the first report line that starts with prefix."""
        return next((line[len(prefix):] for line in self.report if line.startswith(prefix)), None)

    def text(self, name):
        return self.reported("text %s " % name)

    def pages_in_every_language(self, *pages):
        """Screenshots NAME-en, NAME-ja and NAME-de of each page, drawn and
        different, each page's text in its language."""
        for page in pages:
            shots = {}
            for language in ("en", "ja", "de"):
                name = "%s-%s" % (page, language)
                self.check.that("shot %s true" % name in self.report, "no screenshot %s was taken" % name)
                shots[language], problem = keep_screenshot(self.run_dir, name)
                self.check.that(problem is None, problem)
            english = self.text(page + "-en") or ""
            self.check.that(english, "the %s page's text in English is missing" % page)
            for language, word in (("ja", "Japanese"), ("de", "German")):
                self.check.that(shots["en"] is None or shots["en"] != shots[language],
                                "the %s page looks the same in %s and in English" % (page, word))
                text = self.text("%s-%s" % (page, language)) or ""
                self.check.that(text and text != english, "the %s page's text in %s: %r" % (page, word, text))
            japanese = self.text(page + "-ja") or ""
            self.check.that(any("\u3040" <= c <= "\u30ff" or "\u4e00" <= c <= "\u9fff" for c in japanese),
                            "the %s page's text in Japanese: %r" % (page, japanese))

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
    run.pages_in_every_language("welcome", "finish")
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
    run.pages_in_every_language("modify", "done")
    run.check.equal(run.reported("title "), "Repairing Tessaly Quorra", "the progress page's title")
    h.check_installed(run.check, run.machine, h.OLD_VERSION, shortcut=False)
    run.expect_clicks("Repair", "Close")
    return run.check


def case_window_latest_version(h, config):
    world = h.world_with_packages(config, offers=[h.offer("application", h.OLD_VERSION)])
    run = WindowRun(h, config, "window-latest-version", world, "latest-version.js", [h.seed_installed(config)])
    run.ended()
    run.pages_in_every_language("latest")
    run.check.equal(h.detected(run.requests), ["LatestVersion"], "detected scenarios")
    run.check.equal(run.requests.of("cdn"), [], "downloads when the latest version is installed")
    run.expect_clicks("Close")
    return run.check


def case_window_service_down(h, config):
    world = h.world_with_packages(config, down=["update"])
    run = WindowRun(h, config, "window-update-service-down", world, "service-down.js", [h.seed_installed(config)])
    run.ended()
    run.pages_in_every_language("error")
    # What failed and what to do, translated; the kernel's words as a detail.
    detail = run.reported("error ") or ""
    run.check.that(detail.strip(), "the error page shows no detail")
    for language, words in (("en", "run the installer again"), ("de", "Installationsprogramm dann erneut"),
                            ("ja", "インストーラーをもう一度実行")):
        text = run.text("error-" + language) or ""
        run.check.that(words in text and detail in text, "the error page in %s: %r" % (language, text))
    run.check.that(run.requests.of("update"), "the update service was not asked")
    run.check.equal(run.requests.of("cdn"), [], "downloads without the update service")
    return run.check


def case_window_close_during_install(h, config):
    # The package answers late, so the close lands while the install runs.
    slow = {"role": "cdn", "path": ".msi", "answers": [{"delay": 8}], "forever": True}
    run = WindowRun(h, config, "window-close-during-install", h.world_with_packages(config, faults=[slow]),
                    "close-during-install.js", [])
    run.ended()
    run.pages_in_every_language("progress")
    run.check.equal(run.reported("title "), "Installing Tessaly Quorra", "the progress page's title")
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
    run.pages_in_every_language("form", "sent")
    # The report's text fields stand behind its dump: the double keeps them apart.
    reports = [r.get("fields") or {} for r in run.requests.of("bugreport", "/bug")]
    run.check.that(any(r.get("tester-email") == "window-run@example.com" and
                       "clicked through the window run" in r.get("description", "") for r in reports),
                   "no report with the e-mail and the description: %r" % reports)
    run.check.that(run.requests.of("bugreport", "/attachment"), "the report's logs were not attached")
    return run.check


# The cases that show pages, run at SCALED_DPI too.
SCALED = ("window-fresh-install", "window-modify-repair", "window-latest-version", "window-update-service-down",
          "window-crash-reporter")


def cases(h):
    """{name: (function(config), needs)} for the harness's table."""
    def bind(function, dpi=96):
        def run(config):
            config["window_dpi"] = dpi
            return function(h, config)
        return run
    functions = dict((
        ("window-fresh-install", case_window_fresh_install),
        ("window-modify-repair", case_window_modify_repair),
        ("window-latest-version", case_window_latest_version),
        ("window-update-service-down", case_window_service_down),
        ("window-self-update", case_window_self_update),
        ("window-repeated-runs", case_window_repeated_runs),
        ("window-close-during-install", case_window_close_during_install),
        ("window-crash-reporter", case_window_crash_reporter)))
    table = {name: (bind(function), h.PRODUCT) for name, function in functions.items()}
    for name in SCALED:
        table["%s-%d" % (name, SCALED_DPI)] = (bind(functions[name], SCALED_DPI), h.PRODUCT)
    return table
