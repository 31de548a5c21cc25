#!/usr/bin/env bash
# Installs the application silently under Wine, as a user's machine would,
# against the local services double, and tells what happened: the exit code,
# what was installed and where, and the analytics events the services received.
# Builds what is missing first (packages, libraries, the test build).
#   tools/install-demo.sh
set -euo pipefail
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
exec python3 tools/e2e/e2e.py demo --config "$build/e2e/config.json"
