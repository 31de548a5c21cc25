#!/usr/bin/env python3
"""End-to-end runs of the installer under Wine against the services double.

  e2e.py case NAME --config BUILD/e2e/config.json [--keep]
      runs one case of CASES and checks it (exit code 0 when every check holds)
  e2e.py list --config ...          names of the cases that can run in this build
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "..", "services-double", "double.py")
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
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    env.pop("DISPLAY", None)  # silent runs open no window; nothing may wait for one
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- the prefix

def ready_prefix(build_dir):
    """The build tree's ready prefix for end-to-end runs, made once."""
    template = os.path.join(build_dir, "e2e", "prefix")
    marker = os.path.join(template, ".quorra-e2e-ready")
    os.makedirs(os.path.dirname(template), exist_ok=True)
    with open(template + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(marker):
            shutil.rmtree(template, ignore_errors=True)
            env = wine_env(template)
            subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=True)
            subprocess.run([WINESERVER, "-w"], env=env, timeout=120, check=True)
            open(marker, "w").close()
    return template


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

def run_case_steps(config, name, world, steps):
    """Runs the steps inside a private namespace; returns (run dir, results, Machine, Requests)."""
    run_dir = os.path.join(config["build_dir"], "e2e", "runs", name)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    prefix = os.path.join(run_dir, "prefix")
    subprocess.run(["cp", "-a", ready_prefix(config["build_dir"]), prefix], check=True)
    with open(os.path.join(run_dir, "world.json"), "w") as f:
        json.dump(world, f, indent=2)
    hosts = subprocess.run([sys.executable, DOUBLE, "hosts", "--cache", config["cache"]],
                           check=True, capture_output=True, text=True).stdout
    with open(os.path.join(run_dir, "hosts"), "w") as f:
        f.write(hosts)
    spec = {"run_dir": run_dir, "prefix": prefix, "cache": config["cache"], "steps": steps}
    spec_path = os.path.join(run_dir, "spec.json")
    with open(spec_path, "w") as f:
        json.dump(spec, f, indent=2)
    inner = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "--",
                            sys.executable, os.path.abspath(__file__), "inner", spec_path],
                           timeout=sum(s.get("timeout", STEP_TIMEOUT) for s in steps) + 180)
    if inner.returncode != 0:
        raise CheckFailed("the run's namespace ended with %d (see %s)" % (inner.returncode, run_dir))
    with open(os.path.join(run_dir, "results.json")) as f:
        results = json.load(f)
    machine = Machine(prefix)
    requests = Requests(os.path.join(run_dir, "double", "requests.jsonl"))
    config.setdefault("prefixes", []).append(prefix)
    return run_dir, results, machine, requests


def inner(spec_path):
    """Inside the private namespace: network, hosts file, double, steps."""
    with open(spec_path) as f:
        spec = json.load(f)
    run_dir = spec["run_dir"]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--bind", os.path.join(run_dir, "hosts"), "/etc/hosts"], check=True)
    state = os.path.join(run_dir, "double")
    double = subprocess.Popen([sys.executable, DOUBLE, "serve", "--state", state,
                               "--world", os.path.join(run_dir, "world.json"), "--cache", spec["cache"],
                               "--port", "443"],
                              stdout=open(os.path.join(run_dir, "double.log"), "w"), stderr=subprocess.STDOUT)
    results = []
    try:
        deadline = time.time() + 30
        while not os.path.exists(os.path.join(state, "info.json")):
            if double.poll() is not None or time.time() > deadline:
                raise SystemExit("the services double did not start: see double.log")
            time.sleep(0.05)
        env = wine_env(spec["prefix"])
        for index, step in enumerate(spec["steps"]):
            results.append(run_step(index, step, env, run_dir))
        # Every Wine process of the prefix ends and the server writes the
        # registry before the checks read it.
        try:
            subprocess.run([WINESERVER, "-w"], env=env, timeout=60)
        except subprocess.TimeoutExpired:
            subprocess.run([WINESERVER, "-k"], env=env, timeout=30)
            results.append({"name": "wineserver", "note": "Wine processes were still running after 60 s"})
    finally:
        double.terminate()
        try:
            double.wait(10)
        except subprocess.TimeoutExpired:
            double.kill()
        with open(os.path.join(run_dir, "results.json"), "w") as f:
            json.dump(results, f, indent=2)


def run_step(index, step, env, run_dir):
    output_path = os.path.join(run_dir, "step-%d-%s.txt" % (index, step["name"]))
    started = time.monotonic()
    with open(output_path, "w") as output:
        process = subprocess.Popen([WINE] + step["argv"], env=env, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            code = process.wait(step.get("timeout", STEP_TIMEOUT))
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            subprocess.run([WINESERVER, "-k"], env=env, timeout=30)
            code, timed_out = process.wait(), True
    with open(output_path, errors="replace") as f:
        text = f.read()
    return {"name": step["name"], "exit_code": code, "timed_out": timed_out,
            "seconds": round(time.monotonic() - started, 3), "output": text[-4000:]}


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


CASES = {
    "harness-network": (case_harness_network, ()),
}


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
    sub.add_parser("names")
    inner_parser = sub.add_parser("inner")
    inner_parser.add_argument("spec")
    args = parser.parse_args()

    if args.command == "inner":
        inner(args.spec)
        return 0
    if args.command == "names":
        print("\n".join(sorted(CASES)))
        return 0
    config = load_config(args.config)
    config["keep"] = getattr(args, "keep", False)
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
