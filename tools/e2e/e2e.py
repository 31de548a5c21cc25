#!/usr/bin/env python3
"""End-to-end runs of the installer under Wine against the services double.

  e2e.py case NAME --config BUILD/e2e/config.json [--keep]
      runs one case of CASES and checks it (exit code 0 when every check holds)
  e2e.py list --config ...          names of the cases that can run in this build
  e2e.py names [--with-product]     the cases ctest runs
  e2e.py demo --config ...          a silent fresh install, told as a newcomer reads it

Each run happens in a fresh copy of a ready Wine prefix (made once per build
tree, under a lock), inside a private network and mount namespace: "lo" is
brought up, a hosts file that maps every product host name (from the build
tree's CMakeCache.txt) to 127.0.0.1 is bind-mounted over /etc/hosts, and the
services double listens on 127.0.0.1:443 with the case's world. The steps run
there one after the other (seeding steps, then the installer itself), each
bounded in time; then the Wine server is waited for, so that the registry is on
disk, and the checks read the prefix, the step results and the requests the
double recorded. The run's folder (BUILD/e2e/runs/NAME) keeps everything for a
look afterwards: world.json, requests.jsonl, each step's output, the prefix.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "..", "services-double", "double.py")
WINE_PREFIX_TOOL = os.path.join(HERE, "..", "wine-prefix.sh")
WINE = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine")
WINESERVER = (
    "/usr/lib/wine/wineserver" if os.access("/usr/lib/wine/wineserver", os.X_OK) else shutil.which("wineserver"))
STEP_TIMEOUT = 150
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for a case this build cannot run
UPGRADE_CODE = "{6E6D9F62-E9BE-4B33-AD6C-CFDD9094887D}"
PRODUCT_NAME = "Tessaly Quorra"
OLD_VERSION = "9.1.57803.1174"   # the installer's built-in version
NEW_VERSION = "9.2.0.0"
APP_DIR = "Program Files/Tessaly/Pellworth/Quorra"


class CheckFailed(Exception):
    pass


def wine_env(prefix):
    env = dict(os.environ)
    # No Mono or Gecko installers, no menu entries written to the host, and no
    # debugger for a program that crashes where no handler of its own sees it
    # (inside Wine's own code): on a window run's display the debugger's
    # dialog held the installer until the step's time-out (240 s), and then
    # the case's retry waited for it.
    # E2E_WINEDEBUG gives Wine's debug channels for a run looked into by hand.
    env.update(WINEPREFIX=prefix, WINEDEBUG=os.environ.get("E2E_WINEDEBUG", "-all"),
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d", WINEARCH="win64")
    env.pop("DISPLAY", None)  # silent runs open no window; nothing may wait for one
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- the Z: drive
# Our prefixes' Z: drive shows only the checkout and the build tree, through
# the build tree's wine-root (tools/wine-prefix.sh); Wine is never started in
# a prefix that links to the host's home or maps its root.

def wine_root(build_dir):
    """The build tree's wine-root (made once)."""
    return subprocess.run([WINE_PREFIX_TOOL, "root", build_dir], check=True, capture_output=True,
                          text=True).stdout.strip()


def wine_view(root, path):
    """path as seen through the wine-root, which Wine names on Z:."""
    path = os.path.realpath(path)
    with open(os.path.join(root, ".quorra-wine-root")) as f:
        for folder in f.read().split("\n"):
            if folder and (path == folder or path.startswith(folder + "/")):
                return root + path
    raise SystemExit("%s lies outside the folders the Z: drive shows" % path)


def wine_cwd(env, root, folder):
    """Keyword arguments that start a Wine program in folder, named on Z:
    (Wine takes the current folder's name from PWD when it is that folder)."""
    view = wine_view(root, folder)
    return {"cwd": view, "env": dict(env, PWD=view)}


def check_prefix(prefix):
    """Refuses (SystemExit) a prefix that links to the host's home or maps its root."""
    checked = subprocess.run([WINE_PREFIX_TOOL, "check", prefix], capture_output=True, text=True)
    if checked.returncode != 0:
        raise SystemExit(checked.stderr.strip() or "the check of the Wine prefix %s failed" % prefix)


# ---------------------------------------------------------------- the prefix

def ready_prefix(build_dir):
    """The build tree's ready prefix for end-to-end runs, made once."""
    template = os.path.join(build_dir, "e2e", "prefix")
    # The marker's name changes whenever the making of the prefix does.
    marker = os.path.join(template, ".quorra-e2e-ready-win10-confined")
    os.makedirs(os.path.dirname(template), exist_ok=True)
    with open(template + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(marker):
            shutil.rmtree(template, ignore_errors=True)
            subprocess.run([WINE_PREFIX_TOOL, "seed", template, build_dir], check=True)
            where = wine_cwd(wine_env(template), wine_root(build_dir), build_dir)
            subprocess.run([WINE, "wineboot", "-i"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=True, **where)
            # The installer supports Windows 10 and later; a new prefix may
            # report an older Windows.
            subprocess.run([WINE, "winecfg", "-v", "win10"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120, check=True, **where)
            subprocess.run([WINESERVER, "-w"], timeout=120, check=True, **where)
            check_prefix(template)
            open(marker, "w").close()
    return template


# Wine's own programs and libraries: the bulk of a prefix (some 650 MB), never
# written by a run, so a run's copy links them instead of copying them.
SHARED_PREFIX_FOLDERS = ("system32", "syswow64", "winsxs")


def copy_prefix(template, prefix):
    """A run's own prefix: a copy of the template in which only Wine's
    libraries are hard links; every other file (registry included) is a copy
    of its own, so nothing a run writes can reach the template."""
    subprocess.run(["cp", "-a", "--link", template, prefix], check=True)
    windows = os.path.join(prefix, "drive_c", "windows")
    for folder, subfolders, files in os.walk(prefix):
        if os.path.dirname(folder) == windows and os.path.basename(folder).lower() in SHARED_PREFIX_FOLDERS:
            subfolders[:] = []
            continue
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            own = path + ".quorra-copy"
            shutil.copy2(path, own)
            os.replace(own, path)


# ---------------------------------------------------------------- registry files

def read_registry(path):
    """A Wine registry file as {key path (lower case): {value name (lower case): value}};
    strings are unescaped, other values are kept as their text."""
    keys = {}
    current = None
    if not os.path.exists(path):
        return keys
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                name = line[1:line.index("]")].replace("\\\\", "\\")
                current = keys.setdefault(name.lower(), {})
                continue
            if current is None:
                continue
            match = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(.*)$', line)
            if not match:
                continue
            name = "" if match.group(1) == "@" else unescape(match.group(2))
            value = match.group(3)
            if value.startswith('"') and value.endswith('"'):
                value = unescape(value[1:-1])
            current[name.lower()] = value
    return keys


def unescape(text):
    return re.sub(r"\\(.)", lambda m: m.group(1), text)


class Machine:
    """What a run left in its prefix."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.drive_c = os.path.join(prefix, "drive_c")
        self.system = read_registry(os.path.join(prefix, "system.reg"))
        self.user = read_registry(os.path.join(prefix, "user.reg"))

    def products(self):
        """The registered products named like the application: [{version, location, key}]."""
        found = []
        for key, values in self.system.items():
            if "\\uninstall\\" in key and values.get("displayname") == PRODUCT_NAME:
                found.append({"key": key, "version": values.get("displayversion", ""),
                              "location": values.get("installlocation", "")})
        return found

    def file(self, windows_relative):
        return os.path.join(self.drive_c, windows_relative)

    def kept_events(self):
        """The analytics events kept on disk for the next run, by the name of their stored file: the
        stored files of the unsent-events folder and the records of the spill files beside it, which
        the next run splits into stored files (a split cut short leaves both under one name).
        {name: the event as uploaded, or None when it does not read}."""
        statistics = self.file("ProgramData/Pellworth/Quorra/statistics")
        kept = {}
        unsent = os.path.join(statistics, "unsent-events")
        for name in sorted(os.listdir(unsent)) if os.path.isdir(unsent) else []:
            try:
                with open(os.path.join(unsent, name)) as f:
                    kept[name] = json.loads(json.load(f)["data"])
            except (OSError, ValueError, KeyError, TypeError):
                kept[name] = None
        for name in sorted(os.listdir(statistics)) if os.path.isdir(statistics) else []:
            if not name.endswith(".spill"):
                continue
            with open(os.path.join(statistics, name)) as f:
                for line in f:
                    try:
                        record = json.loads(line)
                        kept[record["name"]] = json.loads(record["event"]["data"])
                    except (ValueError, KeyError, TypeError):
                        pass  # a record cut short by the end of its run
        return kept

    def exists(self, windows_relative):
        return os.path.exists(self.file(windows_relative))

    def autorun(self):
        for key in ("software\\microsoft\\windows\\currentversion\\run",
                    "software\\wow6432node\\microsoft\\windows\\currentversion\\run"):
            value = self.system.get(key, {}).get(PRODUCT_NAME.lower())
            if value:
                return value
        return None

    def user_value(self, key, name):
        return self.user.get(key.lower(), {}).get(name.lower())

    def starts(self, program):
        path = self.file("quorra-e2e/%s.txt" % program)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8-sig", errors="replace") as f:
            return [line.strip() for line in f if line.strip()]


# ---------------------------------------------------------------- requests

class Requests:
    def __init__(self, path):
        self.all = []
        if os.path.exists(path):
            with open(path) as f:
                self.all = [json.loads(line) for line in f if line.strip()]

    def of(self, role, path_part=""):
        return [r for r in self.all if r["role"] == role and path_part in r["path"]]

    def events(self):
        """Analytics events the double received (also those of unanswered posts): [(type, data)]."""
        events = []
        for record in self.of("analytics", "/api/v1/event"):
            try:
                batch = json.loads(record["body"])
            except ValueError:
                continue
            for event in batch if isinstance(batch, list) else [batch]:
                if isinstance(event, dict):
                    events.append((event.get("EventInfo", {}).get("Type"), event.get("Data", {}), record["status"]))
        return events

    def answered_events(self):
        return [(kind, data) for kind, data, status in self.events() if status == 200]


# ---------------------------------------------------------------- one run

FAILED_MARK = "FAILED"


def run_folder(config, name):
    return os.path.join(config["build_dir"], "e2e", "runs", name)


def run_case_steps(config, name, world, steps, files=None, display=False):
    """Runs the steps inside a private namespace; returns (run dir, results, Machine, Requests).
    files ({name: text}) are written into the run's folder first; display
    gives the run an X server of its own (window runs): True, or the screen's
    geometry ("WIDTHxHEIGHTxDEPTH") when it is not 1024x768x24."""
    run_dir = run_folder(config, name)
    # A failed run's folder is kept once, beside the new run's, so that the
    # retry of a failed case does not wipe what showed the failure.
    if os.path.exists(os.path.join(run_dir, FAILED_MARK)):
        shutil.rmtree(run_dir + ".failed", ignore_errors=True)
        os.rename(run_dir, run_dir + ".failed")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    prefix = os.path.join(run_dir, "prefix")
    copy_prefix(ready_prefix(config["build_dir"]), prefix)
    check_prefix(prefix)
    with open(os.path.join(run_dir, "world.json"), "w") as f:
        json.dump(world, f, indent=2)
    for file_name, text in (files or {}).items():
        with open(os.path.join(run_dir, file_name), "w", encoding="utf-8") as f:
            f.write(text)
    hosts = subprocess.run([sys.executable, DOUBLE, "hosts", "--cache", config["cache"]],
                           check=True, capture_output=True, text=True).stdout
    with open(os.path.join(run_dir, "hosts"), "w") as f:
        f.write(hosts)
    plan = {"run_dir": run_dir, "prefix": prefix, "cache": config["cache"], "steps": steps, "display": display,
            "wine_root": wine_root(config["build_dir"]), "keeper": config.get("keeper")}
    plan_path = os.path.join(run_dir, "plan.json")
    with open(plan_path, "w") as f:
        json.dump(plan, f, indent=2)
    inner = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "--",
                            sys.executable, os.path.abspath(__file__), "inner", plan_path],
                           timeout=sum(s.get("timeout", STEP_TIMEOUT) for s in steps) + 180)
    if inner.returncode != 0:
        raise CheckFailed("the run's namespace ended with %d (see %s)" % (inner.returncode, run_dir))
    with open(os.path.join(run_dir, "results.json")) as f:
        results = json.load(f)
    machine = Machine(prefix)
    requests = Requests(os.path.join(run_dir, "double", "requests.jsonl"))
    config.setdefault("prefixes", []).append(prefix)
    return run_dir, results, machine, requests


def inner(plan_path):
    """Inside the private namespace: network, hosts file, double, steps."""
    with open(plan_path) as f:
        plan = json.load(f)
    run_dir = plan["run_dir"]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--bind", os.path.join(run_dir, "hosts"), "/etc/hosts"], check=True)
    state = os.path.join(run_dir, "double")
    double = subprocess.Popen([sys.executable, DOUBLE, "serve", "--state", state,
                               "--world", os.path.join(run_dir, "world.json"), "--cache", plan["cache"],
                               "--port", "443"],
                              stdout=open(os.path.join(run_dir, "double.log"), "w"), stderr=subprocess.STDOUT)
    results = []
    xvfb = None
    keeper = None
    try:
        deadline = time.time() + 30
        while not os.path.exists(os.path.join(state, "info.json")):
            if double.poll() is not None or time.time() > deadline:
                raise SystemExit("the services double did not start: see double.log")
            time.sleep(0.05)
        env = wine_env(plan["prefix"])
        env["E2E_RUN_DIR"] = run_dir
        if plan.get("display"):
            screen = plan["display"] if isinstance(plan["display"], str) else "1024x768x24"
            xvfb, env["DISPLAY"] = start_x_server(run_dir, screen)
            # The window asks Windows whether the machine is online: Wine says
            # so when there is a default route. Every address outside this
            # namespace stays unreachable (refused at once, never a wait).
            for route in (["default", "via", "127.0.0.2", "dev", "lo"], ["prohibit", "0.0.0.0/1"],
                          ["prohibit", "128.0.0.0/1"]):
                subprocess.run(["ip", "route", "add"] + route, check=True)
        if plan.get("display") and plan.get("keeper"):
            keeper = start_desktop_keeper(plan["keeper"], env, run_dir, plan["wine_root"], results)
        for index, step in enumerate(plan["steps"]):
            results.append(run_step(index, step, env, run_dir, plan["wine_root"]))
        if keeper:
            end_desktop_keeper(keeper)
            keeper = None
        # Every Wine process of the prefix ends and the server writes the
        # registry before the checks read it.
        try:
            subprocess.run([WINESERVER, "-w"], env=env, timeout=60)
        except subprocess.TimeoutExpired:
            subprocess.run([WINESERVER, "-k"], env=env, timeout=30)
            results.append({"name": "wineserver", "note": "Wine processes were still running after 60 s"})
    finally:
        if keeper:
            end_desktop_keeper(keeper)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)
        double.terminate()
        try:
            double.wait(10)
        except subprocess.TimeoutExpired:
            double.kill()
        with open(os.path.join(run_dir, "results.json"), "w") as f:
            json.dump(results, f, indent=2)


KEEPER_TRIES = 3
KEEPER_SECONDS = 60


def start_desktop_keeper(program, env, run_dir, root, results):
    """Starts the desktop keeper (tools/e2e/programs/desktop_keeper.cpp) and
    waits for its "ready": from then on until end_desktop_keeper, the prefix's
    Wine server and desktop stay up, so that no step's program starts while
    the desktop is coming up or going down (such a program gets no display
    driver and can make no window). A keeper that could make no window is
    started again (a new process gets a new chance at the driver). Returns
    the process, or None when none got ready (the run goes on without, its
    result says so)."""
    check_prefix(env["WINEPREFIX"])
    where = wine_cwd(env, root, run_dir)
    started = time.monotonic()
    answers = []
    for _ in range(KEEPER_TRIES):
        keeper = subprocess.Popen([WINE, windows_path(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, start_new_session=True, text=True, **where)
        answer = []
        reader = threading.Thread(target=lambda k=keeper, a=answer: a.append(k.stdout.readline().strip()),
                                  daemon=True)
        reader.start()
        reader.join(KEEPER_SECONDS)
        answers.append(answer[0] if answer else "no answer in %d s" % KEEPER_SECONDS)
        if answer and answer[0] == "ready":
            results.append({"name": "desktop", "answers": answers, "seconds": round(time.monotonic() - started, 3)})
            return keeper
        end_desktop_keeper(keeper)
    results.append({"name": "desktop", "answers": answers, "seconds": round(time.monotonic() - started, 3),
                    "note": "no desktop keeper got ready"})
    return None


def end_desktop_keeper(keeper):
    try:
        keeper.stdin.close()
        keeper.wait(30)
    except (OSError, subprocess.TimeoutExpired):
        try:
            os.killpg(keeper.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        keeper.wait()


def start_x_server(run_dir, screen):
    """An X server for this run alone (parallel window runs never cover each
    other); its display number is the first free one. Returns (process, DISPLAY)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=open(os.path.join(run_dir, "xvfb.log"), "w"),
                            stderr=subprocess.STDOUT)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        raise SystemExit("the X server did not start: see xvfb.log")
    return xvfb, ":" + number


def run_step(index, step, env, run_dir, root):
    env = dict(env, **step.get("env", {}))
    where = {"env": env}
    if "host" not in step:
        # A step may have removed a profile folder, which Wine would make
        # again as a link to the host's home.
        check_prefix(env["WINEPREFIX"])
        # Wine programs start in the run's folder, named on Z:.
        where = wine_cwd(env, root, run_dir)
    output_path = os.path.join(run_dir, "step-%d-%s.txt" % (index, step["name"]))
    # Clocks of the start for timelines: Wine stamps its debug output with the
    # raw monotonic clock, our log with the wall clock.
    clocks = {"started_raw": time.clock_gettime(time.CLOCK_MONOTONIC_RAW), "started_wall": time.time()}
    started = time.monotonic()
    # A step's current folder lies inside the prefix ("cwd", relative to it),
    # so that nothing written relative to it can reach the host; by default
    # it is the harness's own.
    cwd = None
    if "cwd" in step:
        cwd = os.path.join(env["WINEPREFIX"], step["cwd"])
        os.makedirs(cwd, exist_ok=True)
    with open(output_path, "w") as output:
        argv = step["host"] if "host" in step else [WINE] + step["argv"]
        if cwd is not None:
            where = dict(where, cwd=cwd, env=dict(where["env"], PWD=cwd))
        process = subprocess.Popen(argv, stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
                                   **where)
        # A blocking wait sees the end at once (a wait with a time-out polls
        # every 50 ms, too coarse for the benchmark); a timer ends a step that
        # overruns.
        overran = threading.Event()

        def overrun():
            overran.set()
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(step.get("timeout", STEP_TIMEOUT), overrun)
        timer.start()
        code = process.wait()
        timer.cancel()
        timed_out = overran.is_set()
        if timed_out:
            subprocess.run([WINESERVER, "-k"], env=env, timeout=30)
    with open(output_path, errors="replace") as f:
        text = f.read()
    return {"name": step["name"], "exit_code": code, "timed_out": timed_out,
            "seconds": round(time.monotonic() - started, 3), "output": text[-4000:], **clocks}


# ---------------------------------------------------------------- cases

def msiexec(package, *extra):
    return ["msiexec", "/i", windows_path(package), "/qn"] + list(extra)


def cdn_link(version):
    return "https://{cdn}/products/qv/prod/%s/x64/application.msi" % version


def world_with_packages(config, **extra):
    world = {"packages": {OLD_VERSION: config["packages"]["old"], NEW_VERSION: config["packages"]["new"]}}
    world.update(extra)
    return world


class Check:
    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.failures = []

    def that(self, condition, text):
        if not condition:
            self.failures.append(text)

    def equal(self, actual, expected, text):
        if actual != expected:
            self.failures.append("%s: expected %r, got %r" % (text, expected, actual))


def step_exit(results, name):
    step = next(r for r in results if r["name"] == name)
    return None if step["timed_out"] else step["exit_code"]


def case_harness_network(config):
    """The harness itself: inside a run the product's host names reach the
    double over HTTPS from a Windows program built on the product's HTTP
    client, and the double's packages install with Windows Installer."""
    cache_hosts = subprocess.run([sys.executable, DOUBLE, "hosts", "--cache", config["cache"]],
                                 check=True, capture_output=True, text=True).stdout.split()
    update_host = next(h for h in cache_hosts if h.startswith("update"))
    world = world_with_packages(config, offers=[{"Id": "application", "Version": NEW_VERSION,
                                                 "DownloadUrl": cdn_link(NEW_VERSION)}])
    steps = [
        {"name": "probe-update", "argv": [windows_path(config["probe"]), "https://%s/qv/components" % update_host,
                                          '{"DeployPlatfrom":"prod"}'], "timeout": 60},
        {"name": "probe-outside", "argv": [windows_path(config["probe"]), "https://example.com/"], "timeout": 60},
        {"name": "install-failing", "argv": msiexec(config["packages"]["failing"])},
        {"name": "install-old", "argv": msiexec(config["packages"]["old"])},
        {"name": "start-desktop", "argv": ["C:\\" + APP_DIR.replace("/", "\\") + "\\Quorra.exe", "--e2e"]},
    ]
    run_dir, results, machine, requests = run_case_steps(config, "harness-network", world, steps)
    check = Check(run_dir)
    check.equal(step_exit(results, "probe-update"), 0, "the probe's request to the update service")
    probe_output = next(r for r in results if r["name"] == "probe-update")["output"]
    check.that(NEW_VERSION in probe_output, "the probe did not read the offer: %s" % probe_output[:300])
    posted = requests.of("update", "/qv/components")
    check.that(len(posted) == 1 and json.loads(posted[0]["body"]) == {"DeployPlatfrom": "prod"},
               "the double did not record the probe's POST: %r" % posted)
    check.that(step_exit(results, "probe-outside") != 0, "a host outside the world was reached")
    check.equal(step_exit(results, "install-old"), 0, "msiexec of the old package")
    # wine hands on the low 8 bits of a Windows exit code: 1603 & 0xFF.
    check.equal(step_exit(results, "install-failing"), 1603 & 0xFF, "msiexec of the failing package")
    products = machine.products()
    check.equal([(p["version"], p["location"]) for p in products],
                [(OLD_VERSION, "C:\\" + APP_DIR.replace("/", "\\") + "\\")], "registered products")
    check.that(machine.exists(APP_DIR + "/Quorra.exe") and machine.exists(APP_DIR + "/service-controller.exe"),
               "the application's programs are not installed")
    check.that(machine.starts("desktop") and machine.starts("desktop")[-1].endswith("--e2e"),
               "the installed Quorra.exe did not note its start: %r" % machine.starts("desktop"))
    return check


# ---------------------------------------------------------------- the installer's cases

def installer(config, *args, name="installer", timeout=STEP_TIMEOUT):
    return {"name": name, "argv": [windows_path(config["product"])] + list(args), "timeout": timeout}


def seed_installed(config, package="old"):
    return {"name": "seed-" + package, "argv": msiexec(config["packages"][package])}


def offer(component, version, link=None, **extra):
    entry = {"Id": component, "Version": version, "DownloadUrl": link or cdn_link(version)}
    entry.update(extra)
    return entry


def host_path(machine, windows):
    """The prefix's file for a "C:\\..." path."""
    return os.path.join(machine.drive_c, windows[3:].replace("\\", "/")) if windows[1:3] == ":\\" else ""


def check_installed(check, machine, version, shortcut=True):
    """The application registered once at that version, its programs, autorun
    and (when the installer made it) the install-folder shortcut in place."""
    products = machine.products()
    check.equal([p["version"] for p in products], [version], "registered application versions")
    if len(products) != 1:
        return
    folder = host_path(machine, products[0]["location"])
    for name in ("Quorra.exe", "service-controller.exe"):
        check.that(os.path.exists(os.path.join(folder, name)), "%s is not in %s" % (name, products[0]["location"]))
    # The install-folder shortcut sits one level above the application's folder.
    install_dir = os.path.dirname(os.path.normpath(folder))
    check.that(not shortcut or os.path.exists(os.path.join(install_dir, "Quorra.lnk")), "Quorra.lnk is not in %s" % install_dir)
    autorun = machine.autorun() or ""
    check.that("Quorra.exe" in autorun, "no autorun value %r for the application: %r" % (PRODUCT_NAME, autorun))


def check_not_installed(check, machine):
    check.equal(machine.products(), [], "registered application")
    check.that(not machine.exists(APP_DIR), "the application's folder is still there")


def event_types(requests):
    return [kind for kind, _ in requests.answered_events()]


def detected(requests):
    """The scenarios the detection reported (its successful "DetectScenario" steps)."""
    return [data.get("Scenario") for kind, data in requests.answered_events()
            if kind == "ProgressInstall" and data.get("StepName") == "DetectScenario" and data.get("Status") == "Success"]


def check_exit(check, results, expected, name="installer"):
    step = next(r for r in results if r["name"] == name)
    check.that(not step["timed_out"], "%s did not end within its %.0f s" % (name, step["seconds"]))
    check.equal(step["exit_code"], expected, "exit code of %s" % name)


def run_installer_case(config, name, world, steps):
    run_dir, results, machine, requests = run_case_steps(config, name, world, steps)
    return Check(run_dir), results, machine, requests


# The four jobs as a machine meets them (the world and the steps), shared by
# their cases and the demo: a fresh install, an update to the newer package,
# a repair of an install that lost a file, and an uninstall.

def setup_install(config):
    return world_with_packages(config), [installer(config, "--silent")]


def setup_update(config):
    world = world_with_packages(config, offers=[offer("application", NEW_VERSION)])
    return world, [seed_installed(config), installer(config, "--silent")]


def lose_a_file():
    """A host step: the installed application loses one of its programs."""
    lost = "drive_c/" + APP_DIR + "/service-controller.exe"
    return {"name": "lose-a-file", "host": ["sh", "-c", 'rm -f "$WINEPREFIX/%s"' % lost]}


def setup_repair(config):
    world = world_with_packages(config, offers=[offer("application", OLD_VERSION)])
    return world, [seed_installed(config), lose_a_file(), installer(config, "--silent", "--repair")]


def setup_uninstall(config):
    world = world_with_packages(config, offers=[offer("application", OLD_VERSION)])
    return world, [seed_installed(config), installer(config, "--silent", "--uninstall")]


def case_fresh_install(config):
    check, results, machine, requests = run_installer_case(config, "fresh-install", *setup_install(config))
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION)
    downloads = requests.of("cdn", "/application.msi")
    check.that(downloads and ("/%s/" % OLD_VERSION) in downloads[0]["path"], "no download of the built-in version")
    check.equal(requests.of("update"), [], "requests to the update service on a fresh install")
    check.that(machine.user_value("Software\\Pellworth\\Quorra", "installed") is not None,
               "no \"installed\" record for the user")
    types = event_types(requests)
    for kind in ("Start", "ProgressInstall", "Complete"):
        check.that(kind in types, "no %r event among %r" % (kind, types))
    check.that("Error" not in types, "an Error event on a fresh install")
    return check


def case_latest_version(config):
    world = world_with_packages(config, offers=[offer("application", OLD_VERSION)])
    check, results, machine, requests = run_installer_case(
        config, "latest-version", world, [seed_installed(config), installer(config, "--silent")])
    check_exit(check, results, 0)
    check.equal(detected(requests), ["LatestVersion"], "detected scenarios")
    check.equal(requests.of("cdn"), [], "downloads when the latest version is installed")
    check.that(requests.of("update", "/components"), "the update service was not asked")
    check.equal([p["version"] for p in machine.products()], [OLD_VERSION], "registered application versions")
    return check


def case_update(config):
    check, results, machine, requests = run_installer_case(config, "update", *setup_update(config))
    check_exit(check, results, 0)
    # Update and repair renew the shortcut only when there is one; the seeded
    # install (a bare msiexec) made none.
    check_installed(check, machine, NEW_VERSION, shortcut=False)
    check.that(requests.of("cdn", "/%s/" % NEW_VERSION), "the newer package was not downloaded")
    return check


def case_repair(config):
    check, results, machine, requests = run_installer_case(config, "repair", *setup_repair(config))
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION, shortcut=False)
    return check


def case_uninstall(config):
    check, results, machine, requests = run_installer_case(config, "uninstall", *setup_uninstall(config))
    check_exit(check, results, 0)
    check_not_installed(check, machine)
    check.that(machine.autorun() is None, "the autorun value is still there")
    check.that(not machine.exists("ProgramData/Pellworth/Quorra/settings"), "the application's settings are still there")
    return check


def case_installer_self_update(config):
    # The newer installer is offered once; its copy asks again and finds the
    # update service failing, so the run's exit code is the copy's (1).
    world = world_with_packages(
        config, offers=[offer("installer", NEW_VERSION, "https://{cdn}/installer/installer.exe", times=1),
                        offer("application", OLD_VERSION)],
        files={"/installer/installer.exe": config["product"]},
        faults=[{"role": "update", "path": "/components", "answers": [{"pass": True}, {"status": 503}],
                 "forever": True}])
    check, results, machine, requests = run_installer_case(
        config, "installer-self-update", world, [seed_installed(config), installer(config, "--silent")])
    check_exit(check, results, 1)
    check.equal(len(requests.of("cdn", "/installer/installer.exe")), 1, "downloads of the newer installer")
    asked = requests.of("update", "/components")
    check.that(len(asked) >= 2, "the new installer did not ask the update service: %d requests" % len(asked))
    check.equal([p["version"] for p in machine.products()], [OLD_VERSION], "registered application versions")
    return check


def case_installer_self_update_chain(config):
    # The service keeps offering a newer installer while its CDN serves this
    # same one: the copy a self-update started takes no second self-update and
    # goes on with the job (the latest version is installed).
    world = world_with_packages(
        config, offers=[offer("installer", NEW_VERSION, "https://{cdn}/installer/installer.exe"),
                        offer("application", OLD_VERSION)],
        files={"/installer/installer.exe": config["product"]})
    check, results, machine, requests = run_installer_case(
        config, "installer-self-update-chain", world,
        [seed_installed(config), installer(config, "--silent", timeout=90)])
    check_exit(check, results, 0)
    check.equal(len(requests.of("cdn", "/installer/installer.exe")), 1, "downloads of the newer installer")
    # Each copy reports its own; the old one sends last, at its exit.
    check.equal(sorted(detected(requests)), ["InstallerUpdate", "LatestVersion"], "detected scenarios")
    return check


def case_second_instance(config):
    # The first installer waits on a slow download while the second starts.
    world = world_with_packages(config, faults=[{"role": "cdn", "answers": [{"delay": 20}]}])
    steps = [{"name": "first", "argv": ["cmd", "/c", "start", "", windows_path(config["product"]), "--silent"]},
             {"name": "wait-for-download", "host": [sys.executable, "-c", WAIT_FOR_REQUEST, "cdn", "30"]},
             installer(config, "--silent", name="second")]
    check, results, machine, requests = run_installer_case(config, "second-instance", world, steps)
    check_exit(check, results, 0, "second")
    second = next(r for r in results if r["name"] == "second")
    check.that(second["seconds"] < 20, "the second installer waited for the first (%.1f s)" % second["seconds"])
    check.equal(len(requests.of("cdn")), 1, "downloads (the second installer must not download)")
    return check


# Waits until the double has recorded a request of a role (inside the run).
WAIT_FOR_REQUEST = """
import json, os, sys, time
path = os.path.join(os.environ["E2E_RUN_DIR"], "double", "requests.jsonl")
deadline = time.time() + float(sys.argv[2])
while time.time() < deadline:
    if os.path.exists(path) and any(json.loads(l)["role"] == sys.argv[1] for l in open(path) if l.strip()):
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
"""


def case_unsupported_system(config):
    steps = [{"name": "windows-8.1", "argv": ["reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", "win81", "/f"]},
             installer(config, "--silent")]
    check, results, machine, requests = run_installer_case(config, "unsupported-system", world_with_packages(config), steps)
    check_exit(check, results, 1)
    check.equal(detected(requests), ["UnsupportedSystem"], "detected scenarios")
    check_not_installed(check, machine)
    types = event_types(requests)
    check.that("Complete" not in types and "Error" not in types, "events of a run that did nothing: %r" % types)
    check.that(not any(data.get("StepName") == "ExecuteScenario" for _, data in requests.answered_events()),
               "a scenario was carried out on an unsupported system")
    return check


def installer_log_files(machine):
    """The installer's log files in the prefix."""
    paths = []
    for folder, subfolders, files in os.walk(machine.drive_c):
        if folder == machine.drive_c:
            subfolders[:] = [name for name in subfolders if name.lower() != "windows"]
        if os.path.basename(folder).lower() == "logs":
            paths += sorted(os.path.join(folder, name) for name in files if "QuorraInstaller" in name)
    return paths


def installer_logs(machine):
    """The texts of the installer's log files in the prefix."""
    texts = []
    for path in installer_log_files(machine):
        with open(path, errors="replace") as f:
            texts.append(f.read())
    return texts


def case_relative_install_dir(config):
    """A silent install told to go into a relative folder does nothing and
    fails. The run's current folder lies inside the prefix (C:\\work), so
    an installer that did install there would not write outside it."""
    work = "drive_c/work"
    step = dict(installer(config, "--silent", "--install-dir=Apps"), cwd=work)
    check, results, machine, requests = run_installer_case(config, "relative-install-dir",
                                                           world_with_packages(config), [step])
    check_exit(check, results, 1)
    check_not_installed(check, machine)
    check.equal(os.listdir(os.path.join(machine.prefix, work)), [], "files in the run's current folder")
    check.equal(requests.of("cdn"), [], "downloads of a run that was refused")
    check.that(any('the install folder is not a full path; nothing done. install_dir="Apps"' in text
                   for text in installer_logs(machine)), "no log line for the refused install folder")
    return check


def case_cdn_503_then_200(config):
    world = world_with_packages(config, faults=[{"role": "cdn", "answers": [{"status": 503}]}])
    check, results, machine, requests = run_installer_case(config, "cdn-503-then-200", world,
                                                           [installer(config, "--silent")])
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION)
    check.equal([r["status"] for r in requests.of("cdn")], [503, 200], "answers of the downloads")
    return check


def check_failed_install(check, results, machine, requests, error_field):
    """Exit 1, nothing installed, and an "Error" event whose error_field is not empty."""
    check_exit(check, results, 1)
    check_not_installed(check, machine)
    errors = [data for kind, data in requests.answered_events() if kind == "Error"]
    check.that(errors and errors[0].get(error_field), "no Error event with its %s: %r" % (error_field, errors))
    return check


def case_cdn_truncated(config):
    world = world_with_packages(config, faults=[{"role": "cdn", "answers": [{"truncate": 1000}], "forever": True}])
    check, results, machine, requests = run_installer_case(config, "cdn-truncated", world,
                                                           [installer(config, "--silent")])
    return check_failed_install(check, results, machine, requests, "ErrorMessage")


def stalled(role):
    """A fault rule: every connection of the role is accepted and never answered."""
    return {"role": role, "answers": [{"delay": 3600, "drop": True}], "forever": True}


def check_without_update_service(check, results, machine, requests, recorded=True):
    """Exit 1 after asking the update service, no scenario, no download, the installed version kept.
    (A request the double never answered is not recorded before the run ends: recorded=False.)"""
    check_exit(check, results, 1)
    if recorded:
        check.that(requests.of("update"), "the update service was not asked")
    check.equal(detected(requests), [], "detected scenarios without the update service")
    check.equal(requests.of("cdn"), [], "downloads without the update service")
    check.equal([p["version"] for p in machine.products()], [OLD_VERSION], "registered application versions")
    return check


def case_update_service_down(config):
    world = world_with_packages(config, down=["update"])
    check, results, machine, requests = run_installer_case(
        config, "update-service-down", world, [seed_installed(config), installer(config, "--silent")])
    return check_without_update_service(check, results, machine, requests)


# A CDN that sends the package at 2 bytes per second: each of the three
# attempts is abandoned at the download's speed floor (1 KiB/s over 30 s) and
# the silent install fails, within its bound.
CDN_TRICKLE_BOUND = 150


def case_cdn_trickles(config):
    trickle = {"role": "cdn", "answers": [{"trickle": 2}], "forever": True}
    world = world_with_packages(config, faults=[trickle])
    check, results, machine, requests = run_installer_case(
        config, "cdn-trickles", world, [installer(config, "--silent", timeout=CDN_TRICKLE_BOUND)])
    check_failed_install(check, results, machine, requests, "ErrorMessage")
    check.equal(len(requests.of("cdn", "/application.msi")), 3, "download attempts")
    return check


# An update service that accepts and never answers: the call ends at the
# total limit of a web-service call (20 s) and the silent update fails as it
# does with the service down, within its bound.
UPDATE_STALL_BOUND = 60


def case_update_service_stalls(config):
    world = world_with_packages(config, faults=[stalled("update")])
    steps = [seed_installed(config), installer(config, "--silent", timeout=UPDATE_STALL_BOUND)]
    check, results, machine, requests = run_installer_case(config, "update-service-stalls", world, steps)
    check_without_update_service(check, results, machine, requests, recorded=False)
    timed_out = "failed to get components info. status_code=0. error_message=Operation timed out after 20"
    check.that(any(timed_out in text for text in installer_logs(machine)),
               "no log line for the update-service call that reached its time limit")
    return check


def case_package_1603(config):
    world = world_with_packages(config)
    world["packages"][OLD_VERSION] = config["packages"]["failing"]
    check, results, machine, requests = run_installer_case(config, "package-1603", world,
                                                           [installer(config, "--silent")])
    return check_failed_install(check, results, machine, requests, "MsiLogs")


def check_unsent_events_kept(check, machine, requests):
    """Events the analytics service did not accept are kept on disk for the next run, each once: every
    event of a recorded upload that was not answered 200 is there (a stored file, or a record of a spill
    file that the next run splits), and no event is there twice."""
    kept = machine.kept_events()
    check.that(kept, "no unsent events kept on disk for the next run")
    check.that(None not in kept.values(), "a kept event file does not read as an event")
    events = [event for event in kept.values() if event is not None]
    canonical = [json.dumps(event, sort_keys=True) for event in events]
    check.equal(len(set(canonical)), len(canonical), "distinct events among those kept on disk")
    offered = set()
    for record in requests.of("analytics", "/api/v1/event"):
        if record.get("status") == 200:
            continue
        try:
            batch = json.loads(record["body"])
        except ValueError:
            continue
        offered.update(json.dumps(event, sort_keys=True) for event in (batch if isinstance(batch, list) else [batch]))
    lost = offered - set(canonical)
    check.that(not lost, "%d of the %d events offered to the analytics service and not accepted are not on disk"
               % (len(lost), len(offered)))


def case_analytics_down(config):
    world = world_with_packages(config, down=["analytics"])
    check, results, machine, requests = run_installer_case(config, "analytics-down", world,
                                                           [installer(config, "--silent")])
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION)
    check.that(requests.of("analytics"), "no event was offered to the analytics service")
    check_unsent_events_kept(check, machine, requests)
    return check


# Analytics accepts every connection and never answers: a fresh install, then
# a second run that finds the first run's unsent events on disk. Each run ends
# well within its bound with its usual result, and the events stay on disk.
HANG_BOUND = 60


def case_analytics_hangs(config):
    world = world_with_packages(config, faults=[stalled("analytics")])
    check, results, machine, requests = run_installer_case(
        config, "analytics-hangs", world,
        [installer(config, "--silent", timeout=HANG_BOUND),
         installer(config, "--silent", name="second", timeout=HANG_BOUND)])
    check_exit(check, results, 0)
    check_exit(check, results, 0, name="second")
    check_installed(check, machine, OLD_VERSION)
    check_unsent_events_kept(check, machine, requests)
    return check


def plant_link(link, target):
    """A host step: a folder of someone else's holding a canary file, and a
    link to it made in advance at `link` (both below drive_c)."""
    script = ('set -e; c="$WINEPREFIX/drive_c"; mkdir -p "$c/{t}"; echo canary > "$c/{t}/canary.txt"; '
              'mkdir -p "$(dirname "$c/{l}")"; ln -s "$c/{t}" "$c/{l}"; test -L "$c/{l}"').format(t=target, l=link)
    return {"name": "plant-link", "host": ["sh", "-c", script]}


def check_link_refused(check, results, machine, requests, link, target):
    """Wine opens a link's target for every delete or rename, so the installer
    cannot remove the planted link itself (Windows can, and the run goes on in
    a folder of its own): the run stops before it writes anything, and above
    all nothing reaches the link's target."""
    check.equal(step_exit(results, "plant-link"), 0, "planting the link")
    check_exit(check, results, 1)
    check.that(os.path.islink(machine.file(link)), "the planted link is no longer a link")
    planted = machine.file(target)
    check.equal(sorted(os.listdir(planted)) if os.path.isdir(planted) else None, ["canary.txt"],
                "what the link's target holds")
    with open(os.path.join(planted, "canary.txt")) as f:
        check.equal(f.read(), "canary\n", "the canary")
    check_not_installed(check, machine)
    check.equal(requests.of("cdn"), [], "downloads")


def case_data_folder_link(config):
    link, target = "ProgramData/Pellworth", "planted"
    check, results, machine, requests = run_installer_case(
        config, "data-folder-link", world_with_packages(config),
        [plant_link(link, target), installer(config, "--silent")])
    check_link_refused(check, results, machine, requests, link, target)
    return check


def case_package_cache_link(config):
    link, target = "ProgramData/Pellworth/Quorra/msi-cache", "planted"
    check, results, machine, requests = run_installer_case(
        config, "package-cache-link", world_with_packages(config),
        [plant_link(link, target), installer(config, "--silent")])
    check_link_refused(check, results, machine, requests, link, target)
    check.that(not machine.exists("ProgramData/Pellworth/Quorra/logs"), "a log was written before the refusal")
    return check


def case_data_folder_loose(config):
    """A data folder made in advance, open to everyone inside and out: the run
    takes it over and installs from its own package cache there."""
    script = ('set -e; d="$WINEPREFIX/drive_c/ProgramData/Pellworth/Quorra"; mkdir -p "$d/settings" "$d/msi-cache"; '
              'echo "{}" > "$d/settings/installer-config"; chmod -R a+rwX "$WINEPREFIX/drive_c/ProgramData/Pellworth"')
    check, results, machine, requests = run_installer_case(
        config, "data-folder-loose", world_with_packages(config),
        [{"name": "seed-data-folder", "host": ["sh", "-c", script]}, installer(config, "--silent")])
    check.equal(step_exit(results, "seed-data-folder"), 0, "seeding the data folder")
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION)
    # Wine keeps no DACL: it shows the one it was given in the mode bits.
    for folder in ("ProgramData/Pellworth", "ProgramData/Pellworth/Quorra", "ProgramData/Pellworth/Quorra/settings",
                   "ProgramData/Pellworth/Quorra/settings/installer-config", "ProgramData/Pellworth/Quorra/msi-cache"):
        mode = os.stat(machine.file(folder)).st_mode
        check.that(not mode & 0o002, "%s stays writable for everyone (mode %o)" % (folder, mode & 0o777))
    cache = machine.file("ProgramData/Pellworth/Quorra/msi-cache")
    check.that(any(name.endswith(".msi") for name in os.listdir(cache)), "no package in the data folder's cache")
    check.that(os.listdir(machine.file("ProgramData/Pellworth/Quorra/logs")), "no log of the run")
    return check


# An older product as its own installer left it: registry keys (HKCU or HKLM
# and the path) and folders (under drive_c).
OLDER_PRODUCTS = {
    "lumo": {
        "keys": [("HKCU", "Software\\Classes\\tslyquorra"), ("HKCU", "Software\\Tessaly Quorra\\Pro"),
                 ("HKLM", "Software\\Classes\\TessalyQuorra.Kvo_encrypted"),
                 ("HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaly Quorra_is1"),
                 ("HKLM", "Software\\Classes\\Applications\\TessalyQuorra.exe")],
        "folders": ["Program Files (x86)/Tessaly Quorra", "ProgramData/Tessaly Quorra",
                    "ProgramData/Tessaly Quorra Pro", "users/root/AppData/Roaming/Tessaly Quorra Pro",
                    "ProgramData/Microsoft/Windows/Start Menu/Programs/Tessaly Quorra"],
    },
    "vesk": {
        "keys": [("HKCU", "Software\\Classes\\tslyhalvern"), ("HKCU", "Software\\Halvern"),
                 ("HKLM", "Software\\Classes\\.vsk_encrypted"), ("HKLM", "Software\\Classes\\Halvern.vsk_encrypted"),
                 ("HKLM", "Software\\Classes\\Applications\\Halvern.exe")],
        "folders": ["Program Files (x86)/Halvern", "ProgramData/Halvern", "users/root/AppData/Roaming/Halvern"],
    },
}


def case_remove_older(config, product):
    seed = OLDER_PRODUCTS[product]
    folders = " ".join('"$WINEPREFIX/drive_c/%s"' % folder for folder in seed["folders"])
    steps = [{"name": "seed-folders", "host": ["sh", "-c", "for d in %s; do mkdir -p \"$d\" && touch \"$d/data\"; done"
                                               % folders]}]
    steps += [{"name": "seed-key-%d" % i, "argv": ["reg", "add", "%s\\%s" % key, "/v", "Seed", "/d", "1", "/f"]}
              for i, key in enumerate(seed["keys"])]
    steps.append(installer(config, "--silent", "--remove-" + product))
    check, results, machine, requests = run_installer_case(config, "remove-" + product, world_with_packages(config),
                                                           steps)
    check_exit(check, results, 0)
    check.that(all(r.get("exit_code") == 0 for r in results if r["name"].startswith("seed")), "seeding failed")
    for root, key in seed["keys"]:
        hive = machine.user if root == "HKCU" else machine.system
        check.that(key.lower() not in hive, "%s\\%s is still there" % (root, key))
    for folder in seed["folders"]:
        check.that(not machine.exists(folder), "C:/%s is still there" % folder)
    check.equal(machine.products(), [], "registered application")
    return check


def plant_links(links):
    """A host step: for each (link, target) below drive_c, someone else's
    folder holding a canary file and a link to it made in advance."""
    script = 'set -e; c="$WINEPREFIX/drive_c"; ' + " ".join(
        'mkdir -p "$c/{t}"; echo canary > "$c/{t}/canary.txt"; mkdir -p "$(dirname "$c/{l}")"; '
        'ln -s "$c/{t}" "$c/{l}"; test -L "$c/{l}";'.format(t=target, l=link) for link, target in links)
    return {"name": "plant-links", "host": ["sh", "-c", script]}


def check_links_kept(check, results, machine, links):
    """Every planted link is still a link and its target holds its canary
    alone: the deletion never went through it."""
    check.equal(step_exit(results, "plant-links"), 0, "planting the links")
    for link, target in links:
        check.that(os.path.islink(machine.file(link)), "%s is no longer a link" % link)
        planted = machine.file(target)
        check.equal(sorted(os.listdir(planted)) if os.path.isdir(planted) else None, ["canary.txt"],
                    "what %s holds" % target)


def case_remove_lumo_links(config):
    """The older product's data folders are links made in advance by someone
    else: the removal deletes the rest and never what the links lead to."""
    links = [("ProgramData/Tessaly Quorra", "planted-data"),
             ("users/root/AppData/Roaming/Tessaly Quorra Pro", "planted-roaming")]
    real = ["Program Files (x86)/Tessaly Quorra", "ProgramData/Tessaly Quorra Pro"]
    folders = " ".join('"$WINEPREFIX/drive_c/%s"' % folder for folder in real)
    steps = [plant_links(links),
             {"name": "seed-folders", "host": ["sh", "-c", 'for d in %s; do mkdir -p "$d" && touch "$d/data"; done'
                                               % folders]},
             {"name": "seed-key", "argv": ["reg", "add", "HKCU\\Software\\Tessaly Quorra\\Pro", "/v", "Seed",
                                           "/d", "1", "/f"]},
             installer(config, "--silent", "--remove-lumo")]
    check, results, machine, requests = run_installer_case(config, "remove-lumo-links", world_with_packages(config),
                                                           steps)
    check_exit(check, results, 0)
    check_links_kept(check, results, machine, links)
    for folder in real:
        check.that(not machine.exists(folder), "C:/%s is still there" % folder)
    return check


def case_uninstall_roaming_link(config):
    """The user's roaming folder of the maker is a link to a folder without
    sub-folders: the uninstall leaves it and what it leads to alone."""
    links = [("users/root/AppData/Roaming/Pellworth", "planted-roaming")]
    world = world_with_packages(config, offers=[offer("application", OLD_VERSION)])
    check, results, machine, requests = run_installer_case(
        config, "uninstall-roaming-link", world,
        [seed_installed(config), plant_links(links), installer(config, "--silent", "--uninstall")])
    check_exit(check, results, 0)
    check_not_installed(check, machine)
    check_links_kept(check, results, machine, links)
    return check


# Libraries the installer uses, by name, that Windows would look for in the
# installer's own folder first unless the installer takes care: each is
# planted in the download folder as a library that marks its own loading.
PLANTED_LIBRARIES = ("userenv.dll", "version.dll", "wtsapi32.dll", "winhttp.dll", "wininet.dll", "crypt32.dll",
                     "bcrypt.dll", "dbghelp.dll", "msi.dll", "secur32.dll", "iphlpapi.dll", "sciter.dll")


def case_planted_libraries(config):
    """The installer started elevated from a download folder that holds
    namesakes of the libraries it uses installs as usual and loads none of them."""
    downloads = "$WINEPREFIX/drive_c/Downloads"
    plant = ['mkdir -p "%s"' % downloads, 'cp "%s" "%s/QuorraInstaller.exe"' % (config["product"], downloads)]
    plant += ['cp "%s" "%s/%s"' % (config["planted"], downloads, name) for name in PLANTED_LIBRARIES]
    steps = [{"name": "plant", "host": ["sh", "-c", " && ".join(plant)]},
             {"name": "installer", "argv": ["C:\\Downloads\\QuorraInstaller.exe", "--silent"]}]
    check, results, machine, requests = run_installer_case(config, "planted-libraries", world_with_packages(config),
                                                           steps)
    folder = machine.file("Downloads")
    check.equal(step_exit(results, "plant"), 0, "planting the libraries")
    check.that(all(os.path.exists(os.path.join(folder, name)) for name in PLANTED_LIBRARIES),
               "the planted libraries are not in %s" % folder)
    check_exit(check, results, 0)
    check_installed(check, machine, OLD_VERSION)
    loaded = sorted(name for name in os.listdir(folder) if name.endswith(".loaded")) if os.path.isdir(folder) else []
    check.equal(loaded, [], "planted libraries that were loaded")
    return check


PRODUCT = ("product",)
CASES = {
    "harness-network": (case_harness_network, ()),
    "fresh-install": (case_fresh_install, PRODUCT),
    "latest-version": (case_latest_version, PRODUCT),
    "update": (case_update, PRODUCT),
    "repair": (case_repair, PRODUCT),
    "uninstall": (case_uninstall, PRODUCT),
    "installer-self-update": (case_installer_self_update, PRODUCT),
    "installer-self-update-chain": (case_installer_self_update_chain, PRODUCT),
    "second-instance": (case_second_instance, PRODUCT),
    "unsupported-system": (case_unsupported_system, PRODUCT),
    "cdn-503-then-200": (case_cdn_503_then_200, PRODUCT),
    "relative-install-dir": (case_relative_install_dir, PRODUCT),
    "cdn-truncated": (case_cdn_truncated, PRODUCT),
    "update-service-down": (case_update_service_down, PRODUCT),
    "update-service-stalls": (case_update_service_stalls, PRODUCT),
    "cdn-trickles": (case_cdn_trickles, PRODUCT),
    "package-1603": (case_package_1603, PRODUCT),
    "analytics-down": (case_analytics_down, PRODUCT),
    "analytics-hangs": (case_analytics_hangs, PRODUCT),
    "data-folder-link": (case_data_folder_link, PRODUCT),
    "package-cache-link": (case_package_cache_link, PRODUCT),
    "data-folder-loose": (case_data_folder_loose, PRODUCT),
    "remove-lumo": (lambda config: case_remove_older(config, "lumo"), PRODUCT),
    "remove-vesk": (lambda config: case_remove_older(config, "vesk"), PRODUCT),
    "planted-libraries": (case_planted_libraries, PRODUCT),
    "remove-lumo-links": (case_remove_lumo_links, PRODUCT),
    "uninstall-roaming-link": (case_uninstall_roaming_link, PRODUCT),
}
sys.path.insert(0, HERE)
import window_runs  # noqa: E402  (its cases run through this module's helpers)
CASES.update(window_runs.cases(sys.modules[__name__]))

# The cases ctest runs: all of them (each was seen passing against this tree's
# installer, and failing where its check did not hold).
IN_CTEST = set(CASES)


# The demo's modes: what the machine holds first, and the job's run.
DEMO_MODES = {
    "install": ("A fresh machine: the installer installs its built-in version %s." % OLD_VERSION, setup_install),
    "update": ("%s %s is installed first (msiexec) and the update service offers %s." % (
        PRODUCT_NAME, OLD_VERSION, NEW_VERSION), setup_update),
    "repair": ("%s %s is installed first (msiexec) and loses service-controller.exe; the installer repairs it." % (
        PRODUCT_NAME, OLD_VERSION), setup_repair),
    "uninstall": ("%s %s is installed first (msiexec); the installer removes it." % (PRODUCT_NAME, OLD_VERSION),
                  setup_uninstall),
    "window": ("A fresh machine: the installer's window is clicked through as a user would (welcome, Install, "
               "progress, finish), under an X server of the run's own.", None),
}
SILENT_RESULTS = {0: "succeeded", 1: "failed", 2: "interrupted", 3: "another installation in progress"}
SERVICE_KEY = "system\\currentcontrolset\\services\\quorra service"
PACKAGE_KEY = "software\\pellworth\\quorrapackage"


def demo(config, mode):
    """One job as a newcomer sees it: what ran, what it left, what it told."""
    if not config.get("product"):
        print("The installer executable is not part of this build, so there is nothing to install yet.")
        return 1
    story, setup = DEMO_MODES[mode]
    print(story)
    if setup is None:
        check = window_runs.case_window_fresh_install(sys.modules[__name__], config, name="demo-window")
        run_dir = check.run_dir
    else:
        check = None
        run_dir = run_case_steps(config, "demo-" + mode, *setup(config))[0]
    code = demo_report(run_dir)
    if check is not None:
        screenshots = []
        for folder, subfolders, files in os.walk(run_dir):
            subfolders[:] = [name for name in subfolders if name != "prefix"]
            screenshots += [os.path.join(folder, name) for name in files if name.endswith(".png")]
        screenshots.sort()
        print("Screenshots:" if screenshots else "Screenshots: none")
        for path in screenshots:
            print("  " + path)
        for failure in check.failures:
            print("Check failed: " + failure)
        code = code or (1 if check.failures else 0)
    return code


def demo_report(run_dir):
    """Tells what the run in run_dir did; 0 when its installer ended with 0."""
    with open(os.path.join(run_dir, "plan.json")) as f:
        plan = json.load(f)
    with open(os.path.join(run_dir, "results.json")) as f:
        results = json.load(f)
    machine = Machine(plan["prefix"])
    requests = Requests(os.path.join(run_dir, "double", "requests.jsonl"))
    argv = next(s["argv"] for s in plan["steps"] if s["name"] == "installer")
    step = next(r for r in results if r["name"] == "installer")
    print("Ran %s under Wine in %s (%.1f s)" % (" ".join([argv[0].split("\\")[-1]] + argv[1:]), plan["prefix"],
                                               step["seconds"]))
    if step["timed_out"]:
        print("Exit code: none: stopped after %.0f s" % step["seconds"])
    else:
        print("Exit code: %d (%s)" % (step["exit_code"], SILENT_RESULTS.get(step["exit_code"], "unknown")))
    products = machine.products()
    if not products:
        print("Installed: nothing")
    for product in products:
        location = product["location"]
        print("Installed: %s %s in %s" % (PRODUCT_NAME, product["version"], location))
        folder = host_path(machine, location)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            print("  %s (%d bytes)" % (name, os.path.getsize(os.path.join(folder, name))))
        parts = location.rstrip("\\").split("\\")
        if len(parts) > 3:
            # An update finds the root again two folders above the location.
            print("  Install root %s: given to the package as INSTALLDIR_ROOT; the stand-in package puts the "
                  "application two folders below it, in %s\\" % ("\\".join(parts[:-2]), "\\".join(parts[-2:])))
        print("Registry record: HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s "
              "(DisplayVersion %s, InstallLocation %s)" % (product["key"].split("\\")[-1].upper(), product["version"],
                                                           location))
    print("Autorun: %s" % (machine.autorun() or "none"))
    shortcut = products and os.path.join(os.path.dirname(os.path.normpath(host_path(machine, products[0]["location"]))),
                                         "Quorra.lnk")
    package = machine.system.get(PACKAGE_KEY, {})
    print("Shortcuts: install-folder shortcut %s; desktop and Start menu asked of the package: %s" % (
        windows_in_prefix(machine, shortcut) if shortcut and os.path.exists(shortcut) else "none",
        package.get("shortcuts", "nothing (not installed)")))
    print("Application's service \"Quorra Service\": %s; service-controller.exe started with: %s" % (
        "registered" if SERVICE_KEY in machine.system else "not registered (the stand-in package has none)",
        ", ".join(start.split(".exe")[-1].strip(' "') or "(nothing)" for start in machine.starts("service-controller"))
        or "never started"))
    print("Requests to the web services: %s" % (", ".join(
        "%s %s -> %s" % (r["method"], r["host"] + r["path"], r["status"] or "no answer") for r in requests.all)
        or "none"))
    print("Analytics events received:")
    for kind, data in requests.answered_events():
        details = ", ".join("%s=%s" % (k, data[k]) for k in ("StepName", "Scenario", "Status", "ErrorMessage")
                            if data.get(k))
        print("  %s%s" % (kind, " (%s)" % details if details else ""))
    logs = installer_log_files(machine)
    print("Installer's log: %s" % (", ".join(logs) or "none"))
    failed = step["timed_out"] or step["exit_code"] != 0
    if failed:
        errors = [line.rstrip() for path in logs for line in open(path, errors="replace")
                  if "] [error] [" in line or "] [critical] [" in line]
        print("Its errors:" if errors else "It holds no errors.")
        for line in errors[-10:]:
            print("  " + line)
    print("Everything the run left: %s" % run_dir)
    return 1 if failed else 0


def windows_in_prefix(machine, path):
    """The C:\\ name of a file below the prefix's drive_c."""
    return "C:\\" + os.path.relpath(path, machine.drive_c).replace("/", "\\")


def runnable(config, needs):
    return all(config.get(need) for need in needs)


def load_config(path):
    with open(path) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description="end-to-end runs under Wine")
    sub = parser.add_subparsers(dest="command", required=True)
    case_parser = sub.add_parser("case")
    case_parser.add_argument("name", choices=sorted(CASES))
    case_parser.add_argument("--config", required=True)
    case_parser.add_argument("--keep", action="store_true", help="keep the run's prefix")
    list_parser = sub.add_parser("list")
    list_parser.add_argument("--config", required=True)
    names_parser = sub.add_parser("names", help="the cases ctest runs")
    names_parser.add_argument("--with-product", action="store_true", help="the build makes the installer")
    demo_parser = sub.add_parser("demo")
    demo_parser.add_argument("mode", nargs="?", choices=sorted(DEMO_MODES), default="install")
    demo_parser.add_argument("--config", required=True)
    inner_parser = sub.add_parser("inner")
    inner_parser.add_argument("plan")
    args = parser.parse_args()

    if args.command == "inner":
        inner(args.plan)
        return 0
    if args.command == "names":
        built = {"product": args.with_product}
        print("\n".join(name for name in sorted(IN_CTEST) if runnable(built, CASES[name][1])))
        return 0
    config = load_config(args.config)
    config["keep"] = getattr(args, "keep", False)
    if args.command == "demo":
        config["keep"] = True
        return demo(config, args.mode)
    if args.command == "list":
        for name, (_, needs) in sorted(CASES.items()):
            if runnable(config, needs):
                print(name)
        return 0
    function, needs = CASES[args.name]
    if not runnable(config, needs):
        print("e2e: case %s needs %s, not built here" % (args.name, ", ".join(needs)))
        return SKIPPED
    try:
        check = function(config)
    except CheckFailed as e:
        print("e2e %s: %s" % (args.name, e), file=sys.stderr)
        return 1
    if check.failures:
        if check.run_dir and os.path.isdir(check.run_dir):
            open(os.path.join(check.run_dir, FAILED_MARK), "w").close()
        print("e2e %s failed (run folder %s):" % (args.name, check.run_dir), file=sys.stderr)
        for failure in check.failures:
            print("  - " + failure, file=sys.stderr)
        return 1
    if not config["keep"]:
        # A prefix is the bulk of a passed run's folder; its registry stays.
        for prefix in config.get("prefixes", []):
            for name in ("system.reg", "user.reg"):
                shutil.copy(os.path.join(prefix, name), prefix + "-" + name)
            shutil.rmtree(prefix, ignore_errors=True)
    print("e2e %s: passed" % args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
