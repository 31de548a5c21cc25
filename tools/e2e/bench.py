#!/usr/bin/env python3
"""Benchmark of the installer's silent runs under Wine (run by hand, not a test).

  tools/e2e/bench.py --config build/test/e2e/config.json [--repeat 5]

1. A silent run on a machine that has the latest version, from process start
   to exit, warm (on a booted prefix, see 2, after a first run that is not
   counted): the median. Runs of a bare program (it only returns) alternate
   with them in the same prefix: their median is Wine's floor, what starting
   and ending any process costs there.
2. A silent fresh install end to end (the installer downloads the package
   from the services double and installs it) on a prefix whose Wine server,
   services and desktop are already up (a booted machine, where only the
   programs' own work is left), against two references on the same prefix
   state: a bare "msiexec /i application.msi /qn" of the same package, and a
   plain libcurl download of the package from the same CDN link (a small
   program, tools/e2e/programs/plain_download.cpp) followed by that msiexec
   of the downloaded file. Each round runs the three in turn (the order
   rotates), each in a fresh copy of the same ready prefix; the figure is the
   median of the rounds' ratios installer / reference, so that the machine's
   load, which changes between rounds, cancels out within one. Done for the
   stand-in package and for one padded with an incompressible file to some
   60 MB (made once with wixl, beside the build's e2e files).
3. With --fresh-prefix, also the installer against bare msiexec on fresh
   copies of the prefix (Wine starts its server and services in both runs).

Like with like: the programs install the same package file into the same
prefix state; one round before the counted ones warms the disk caches; and
the installer that runs is a copy of the build's one stripped of its symbols,
as the product is (the test build keeps debug sections, 200 MB that Wine maps
at every start and the product does not carry). Every run happens inside the
end-to-end harness's private network, so the figures include Wine's process
start; the harness's set-up (prefix copy, double start, Wine's boot) is not
timed. The machine is shared: read the spread, not only the medians.

--breakdown prints a timeline of one traced run (latest-version, or with
--breakdown-job install a booted fresh install): Wine's DLL loads, the
installer's debug log and the double's requests, from the process start.
"""

import argparse
import datetime
import glob
import json
import os
import re
import runpy
import statistics
import subprocess
import sys

import e2e


def timed(config, name, world, steps, step_names):
    """The seconds of the named steps of one run, added up."""
    _, results, _, _ = e2e.run_case_steps(config, name, world, steps)
    total = 0.0
    for step_name in step_names:
        step = next(r for r in results if r["name"] == step_name)
        if step["timed_out"] or step["exit_code"] != 0:
            raise SystemExit("%s: %s ended with %s; see build/test/e2e/runs/%s" % (
                name, step_name, "a time-out" if step["timed_out"] else step["exit_code"], name))
        total += step["seconds"]
    return total


def cdn_host(config):
    """The package CDN's host name of this build, as the double serves it."""
    double = runpy.run_path(e2e.DOUBLE, run_name="double")
    return next(name for name, role in double["hosts_from_cache"](config["cache"]).items() if role == "cdn")


def padded_package(config, megabytes):
    """The stand-in package at the built-in version with an incompressible
    file of the given size added, made once beside the build's e2e files."""
    bench_dir = os.path.join(config["build_dir"], "e2e", "bench")
    target = os.path.join(bench_dir, "application-%dmb.msi" % megabytes)
    if os.path.exists(target):
        return target
    os.makedirs(bench_dir, exist_ok=True)
    padding = os.path.join(bench_dir, "padding.bin")
    with open(padding, "wb") as f:
        for _ in range(megabytes):
            f.write(os.urandom(1 << 20))
    with open(os.path.join(e2e.HERE, "packages", "application.wxs")) as f:
        source = f.read()
    anchor = '<File Id="ServiceController"'
    if anchor not in source:
        raise SystemExit("the package source has no %s line to pad after" % anchor)
    # wixl takes file sources relative to where it runs, as the build does.
    app_dir = os.path.join(config["build_dir"], "tools", "e2e", "app")
    source = source.replace(anchor, '<File Id="Padding" Name="padding.bin" Source="%s"/>\n                %s'
                            % (os.path.relpath(padding, app_dir), anchor), 1)
    wxs = os.path.join(bench_dir, "application-padded.wxs")
    with open(wxs, "w") as f:
        f.write(source)
    print("making a %d MB package with wixl ..." % megabytes, flush=True)
    subprocess.run(["wixl", "-a", "x64", "-D", "Version=" + e2e.OLD_VERSION, "-D", "Fail=0",
                    "-D", "DesktopExe=Quorra.exe", "-D", "ServiceControllerExe=service-controller.exe",
                    "-o", target + ".part", wxs], cwd=app_dir, check=True)
    os.replace(target + ".part", target)
    os.remove(padding)
    return target


def stripped_product(config):
    """A copy of the installer without symbols, beside the build's e2e files."""
    strip = None
    with open(config["cache"]) as f:
        for line in f:
            if line.startswith("CMAKE_STRIP:"):
                strip = line.split("=", 1)[1].strip()
    target = os.path.join(config["build_dir"], "e2e", "bench", os.path.basename(config["product"]))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run([strip or "strip", "--strip-all", "-o", target, config["product"]], check=True)
    return target


def booted(steps):
    """The steps after Wine's services and desktop are up; the server stays
    until the last step. Without a display Wine's desktop process fails and
    every program that loads user32 starts it again (half a second and more),
    which a Windows machine never does: the null display driver keeps it."""
    return ([{"name": "persist", "host": [e2e.WINESERVER, "-p"]},
             {"name": "null-display", "argv": ["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics",
                                               "/d", "null", "/f"]},
             {"name": "boot", "argv": ["wineboot"]}]
            + steps + [{"name": "end", "host": [e2e.WINESERVER, "-k"]}])


def compare(config, world, label, wrap, repeat):
    package = config["packages"]["old"]
    installer_runs, msiexec_runs = [], []
    slug = label.split()[0]
    for index in range(repeat + 1):
        installer = timed(config, "bench-install-%s-%d" % (slug, index), world,
                          wrap([e2e.installer(config, "--silent")]), ["installer"])
        bare = timed(config, "bench-msiexec-%s-%d" % (slug, index), world,
                     wrap([{"name": "msiexec", "argv": e2e.msiexec(package)}]), ["msiexec"])
        if index > 0:  # the first pair only warms the disk caches
            installer_runs.append(installer)
            msiexec_runs.append(bare)
    install, bare = statistics.median(installer_runs), statistics.median(msiexec_runs)
    print("%s: silent fresh install: median %.2f s (runs %s)" % (
        label, install, ", ".join("%.2f" % t for t in installer_runs)))
    print("%s: bare msiexec /i /qn:  median %.2f s (runs %s)" % (
        label, bare, ", ".join("%.2f" % t for t in msiexec_runs)))
    print("%s: ratio %.2f, difference %.2f s" % (label, install / bare, install - bare), flush=True)
    return install / bare


def compare_booted(config, label, package, repeat):
    """The silent fresh install of the package against bare msiexec and against
    a plain download followed by msiexec, on a booted prefix: rounds in
    rotating order, the medians of the rounds' ratios."""
    world = e2e.world_with_packages(config)
    world["packages"][e2e.OLD_VERSION] = package
    link = e2e.cdn_link(e2e.OLD_VERSION).replace("{cdn}", cdn_host(config))
    downloaded = "C:\\windows\\temp\\application.msi"
    runs = {
        "installer": ([e2e.installer(config, "--silent")], ["installer"]),
        "msiexec": ([{"name": "msiexec", "argv": e2e.msiexec(package)}], ["msiexec"]),
        "download+msiexec": ([{"name": "download", "argv": [e2e.windows_path(config["downloader"]), link, downloaded]},
                              {"name": "msiexec", "argv": ["msiexec", "/i", downloaded, "/qn"]}],
                             ["download", "msiexec"]),
    }
    names = list(runs)
    times = {name: [] for name in names}
    slug = label.split()[0]
    for index in range(repeat + 1):
        # The first round only warms the disk caches.
        for name in names[index % len(names):] + names[:index % len(names)]:
            steps, timed_steps = runs[name]
            seconds = timed(config, "bench-%s-%s-%d" % (name.replace("+", "-"), slug, index), world,
                            booted(steps), timed_steps)
            if index > 0:
                times[name].append(seconds)
    for name in names:
        print("%s: %-17s median %.2f s (runs %s)" % (label, name, statistics.median(times[name]),
                                                     ", ".join("%.2f" % t for t in times[name])))
    ratios = {}
    for reference in names[1:]:
        pairs = [i / r for i, r in zip(times["installer"], times[reference])]
        ratios[reference] = statistics.median(pairs)
        print("%s: installer / %s: median of pair ratios %.2f (pairs %s)" % (
            label, reference, ratios[reference], ", ".join("%.2f" % p for p in pairs)), flush=True)
    return ratios


def latest_version(config, repeat):
    world = e2e.world_with_packages(config, offers=[e2e.offer("application", e2e.OLD_VERSION)])
    steps = [e2e.seed_installed(config), e2e.installer(config, "--silent", name="cold")]
    for index in range(repeat + 2):
        steps.append({"name": "bare-%d" % index, "argv": [e2e.windows_path(config["bare"])]})
        steps.append(e2e.installer(config, "--silent", name="warm-%d" % index))
    _, results, _, _ = e2e.run_case_steps(config, "bench-latest", world, booted(steps))
    bad = [r for r in results
           if r["name"].startswith(("cold", "warm", "bare")) and (r["timed_out"] or r["exit_code"] != 0)]
    if bad:
        raise SystemExit("latest-version runs failed: %r" % [(r["name"], r["exit_code"]) for r in bad])
    warm = [r["seconds"] for r in results if r["name"].startswith("warm")]
    bare = [r["seconds"] for r in results if r["name"].startswith("bare")]
    print("silent latest-version run, warm: median %.2f s (runs %s; target under 0.5 s)" % (
        statistics.median(warm), ", ".join("%.2f" % t for t in warm)))
    print("Wine's floor, a bare program in the same prefix: median %.2f s (runs %s)" % (
        statistics.median(bare), ", ".join("%.2f" % t for t in bare)), flush=True)


WINE_STAMP = re.compile(r"^\s*(\d+)\.(\d{3}):([0-9a-f]{4}):(?:[0-9a-f]{4}:)?(.*)$")
LOG_STAMP = re.compile(r"^\[(\d\d/\d\d/\d\d \d\d:\d\d:\d\d) (\d{3})\] \[(\w+)\] \[(\d+)\] (.*)$")


def breakdown(config, channels, job):
    """One traced run: a warm latest-version run, or a fresh install on a
    booted prefix; Wine's DLL loads (+loaddll), the installer's debug log and
    the requests the double received, on one timeline from the process start
    (ms). The tracing itself costs time: read the gaps, not the total."""
    traced = e2e.installer(config, "--silent", name="traced")
    traced["env"] = {"WINEDEBUG": "+timestamp," + channels, "CORVANE_LOG_LEVEL": "debug"}
    if job == "install":
        world = e2e.world_with_packages(config)
        steps = [traced]
    else:
        world = e2e.world_with_packages(config, offers=[e2e.offer("application", e2e.OLD_VERSION)])
        steps = [e2e.seed_installed(config), e2e.installer(config, "--silent", name="cold"),
                 e2e.installer(config, "--silent", name="warm"), traced]
    run_dir, results, _, requests = e2e.run_case_steps(config, "bench-breakdown", world, booted(steps))
    index, step = next((i, r) for i, r in enumerate(results) if r["name"] == "traced")
    if step["timed_out"] or step["exit_code"] != 0:
        raise SystemExit("the traced run ended with %s; see %s" % (step["exit_code"], run_dir))
    events = []
    with open(os.path.join(run_dir, "step-%d-traced.txt" % index), errors="replace") as f:
        for line in f:
            match = WINE_STAMP.match(line)
            if match:
                at = int(match.group(1)) + int(match.group(2)) / 1000 - step["started_raw"]
                text = match.group(4)
                if ":loaddll:" in text:
                    name = re.search(r'"([^"]*)"', text)
                    text = "%s %s" % ("unloads" if "Unloaded" in text else "loads",
                                      (name.group(1) if name else text).replace("\\\\", "\\").split("\\")[-1])
                events.append((at, "wine", "thread %s %s" % (match.group(3), text[:160])))
    logs = glob.glob(os.path.join(run_dir, "prefix", "drive_c", "ProgramData", "*", "*", "logs", "*"))
    for path in logs:
        with open(path, errors="replace") as f:
            for line in f:
                match = LOG_STAMP.match(line.rstrip())
                if not match:
                    continue
                wall = datetime.datetime.strptime(match.group(1), "%m/%d/%y %H:%M:%S").timestamp() + int(
                    match.group(2)) / 1000
                at = wall - step["started_wall"]
                if 0 <= at <= step["seconds"] + 1:
                    events.append((at, "log", "thread %s %s: %s" % (match.group(4), match.group(3),
                                                                    match.group(5)[:160])))
    for request in requests.all:
        at = request["time"] - step["started_wall"]
        if 0 <= at <= step["seconds"] + 1:
            events.append((at, "double", "%s %s %s%s" % (request["role"], request["method"], request["host"],
                                                          request["path"])))
    events.append((step["seconds"], "exit", "the process has ended"))
    events.sort(key=lambda e: e[0])
    last = 0.0
    for at, source, text in events:
        print("%7.0f %+6.0f  %-6s %s" % (at * 1000, (at - last) * 1000, source, text))
        last = at
    print("run folder: %s" % run_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--unstripped", action="store_true", help="run the build's installer as it is")
    parser.add_argument("--product", help="another build of the installer to measure (an earlier one, say)")
    parser.add_argument("--skip-latest", action="store_true")
    parser.add_argument("--skip-install", action="store_true")
    parser.add_argument("--skip-large", action="store_true", help="no install of the padded package")
    parser.add_argument("--large-mb", type=int, default=60, help="the padded package's padding (MB)")
    parser.add_argument("--fresh-prefix", action="store_true",
                        help="also the install against bare msiexec on fresh prefixes")
    parser.add_argument("--breakdown", action="store_true", help="only a timeline of one traced run")
    parser.add_argument("--breakdown-job", choices=("latest", "install"), default="latest",
                        help="the traced run: a warm latest-version run or a booted fresh install")
    parser.add_argument("--channels", default="+loaddll", help="Wine debug channels of the traced run")
    args = parser.parse_args()
    config = e2e.load_config(args.config)
    config["keep"] = False
    if args.product:
        config["product"] = os.path.abspath(args.product)
    if not config.get("product"):
        print("the installer executable is not part of this build", file=sys.stderr)
        return 1
    if not args.unstripped:
        config["product"] = stripped_product(config)
    print("installer: %s (%.1f MB)" % (config["product"], os.path.getsize(config["product"]) / 1e6), flush=True)
    if args.breakdown:
        breakdown(config, args.channels, args.breakdown_job)
        return 0
    try:
        if not args.skip_latest:
            latest_version(config, args.repeat)

        if args.skip_install:
            return 0
        if args.fresh_prefix:
            ratio = compare(config, e2e.world_with_packages(config), "fresh prefix", lambda steps: steps,
                            args.repeat)
            print("fresh prefix: install against bare msiexec: ratio of medians %.2f" % ratio, flush=True)
        packages = [("small package", config["packages"]["old"])]
        if not args.skip_large:
            packages.append(("%d MB package" % args.large_mb, padded_package(config, args.large_mb)))
        results = [(label, compare_booted(config, label, package, args.repeat)) for label, package in packages]
        for label, ratios in results:
            print("booted prefix, %s: installer / bare msiexec %.2f; installer / (plain download + msiexec) %.2f "
                  "(target at most 1.3)" % (label, ratios["msiexec"], ratios["download+msiexec"]), flush=True)
    finally:
        for prefix in config.get("prefixes", []):
            e2e.shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
