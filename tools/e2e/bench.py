#!/usr/bin/env python3
"""Benchmark of the installer's silent runs under Wine (run by hand, not a test).

  tools/e2e/bench.py --config build/test/e2e/config.json [--repeat 3]

1. A silent run on a machine that has the latest version, from process start
   to exit, with the Wine server already up (warm): the median.
2. A silent fresh install end to end (the installer downloads the package
   from the services double and installs it) against a bare
   "msiexec /i application.msi /qn" of the same package, each in a fresh copy
   of the same ready prefix: the medians and their ratio.

Every run happens inside the end-to-end harness's private network, so the
figures include Wine's process start; the harness's set-up (prefix copy,
double start) is not timed.
"""

import argparse
import statistics
import sys

import e2e


def timed(config, name, world, steps, step_name):
    _, results, _, _ = e2e.run_case_steps(config, name, world, steps)
    step = next(r for r in results if r["name"] == step_name)
    if step["timed_out"] or step["exit_code"] != 0:
        raise SystemExit("%s: %s ended with %s; see build/test/e2e/runs/%s" % (
            name, step_name, "a time-out" if step["timed_out"] else step["exit_code"], name))
    return step["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    config = e2e.load_config(args.config)
    config["keep"] = False
    if not config.get("product"):
        print("the installer executable is not part of this build", file=sys.stderr)
        return 1
    latest_world = e2e.world_with_packages(config, offers=[e2e.offer("application", e2e.OLD_VERSION)])
    latest_steps = [e2e.seed_installed(config), e2e.installer(config, "--silent", name="cold")]
    latest_steps += [e2e.installer(config, "--silent", name="warm-%d" % i) for i in range(args.repeat + 2)]
    _, results, _, _ = e2e.run_case_steps(config, "bench-latest", latest_world, latest_steps)
    bad = [r for r in results if r["name"].startswith(("cold", "warm")) and (r["timed_out"] or r["exit_code"] != 0)]
    if bad:
        raise SystemExit("latest-version runs failed: %r" % [(r["name"], r["exit_code"]) for r in bad])
    warm = [r["seconds"] for r in results if r["name"].startswith("warm")]
    print("silent latest-version run, warm: median %.2f s (runs %s; target under 0.5 s)" % (
        statistics.median(warm), ", ".join("%.2f" % t for t in warm)), flush=True)

    world = e2e.world_with_packages(config)
    installer_runs, msiexec_runs = [], []
    for index in range(args.repeat):
        installer_runs.append(timed(config, "bench-install-%d" % index, world,
                                    [e2e.installer(config, "--silent")], "installer"))
        msiexec_runs.append(timed(config, "bench-msiexec-%d" % index, world,
                                  [{"name": "msiexec", "argv": e2e.msiexec(config["packages"]["old"])}], "msiexec"))
    install, bare = statistics.median(installer_runs), statistics.median(msiexec_runs)
    print("silent fresh install: median %.2f s (runs %s)" % (install, ", ".join("%.2f" % t for t in installer_runs)))
    print("bare msiexec /i /qn:  median %.2f s (runs %s)" % (bare, ", ".join("%.2f" % t for t in msiexec_runs)))
    print("ratio: %.2f (target at most 1.3)" % (install / bare))
    for prefix in config.get("prefixes", []):
        e2e.shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
