#!/usr/bin/env bash
# Runs one job of the installer under Wine, as on a user's machine, against
# the local services double, and tells what happened. Builds what is missing
# first (packages, libraries, the test build). --help lists the jobs.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tools/install-demo.sh [install|update|repair|uninstall|window]

Runs one job of the installer under Wine against local stand-ins of its web
services (tools/services-double), in a fresh Wine prefix, and prints the exit
code, what the machine holds afterwards (files, registry record, autorun,
shortcuts, the application's service), the requests to the web services and
the analytics events they received.

  install    a silent fresh install (the default)
  update     a silent update of an installed older version to the offered one
  repair     a silent repair of an install that lost one of its files
  uninstall  a silent uninstall
  window     a fresh install through the window, clicked through as a user
             would; prints the paths of the screenshots taken on the way

Everything a run left stays in e2e/runs/demo-<job> of the build tree
(build/test unless QUORRA_BUILD_DIR names another).
EOF
}

mode=install
case $# in
  0) ;;
  1)
    case "$1" in
      -h|--help) usage; exit 0;;
      install|update|repair|uninstall|window) mode="$1";;
      *) printf 'install-demo.sh: unknown argument "%s"; the jobs are install, update, repair, uninstall and window (see --help)\n' "$1" >&2
         exit 2;;
    esac;;
  *) printf 'install-demo.sh: one job at most, got %d arguments (see --help)\n' $# >&2
     exit 2;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${QUORRA_BUILD_DIR:-$root/build/test}"
case "$build" in /*) ;; *) build="$root/$build";; esac

tools/bootstrap.sh x86_64 >&2
tools/bootstrap-ui.sh >&2
cmake --preset test -B "$build" >/dev/null
targets="e2e_packages e2e_fetch_probe"
grep -q '"product": ""' "$build/e2e/config.json" || targets="$targets QuorraInstaller"
# shellcheck disable=SC2086
cmake --build "$build" --target $targets >&2
exec python3 tools/e2e/e2e.py demo "$mode" --config "$build/e2e/config.json"
