#!/usr/bin/env bash
# The whole test suite from a fresh machine: packages and libraries
# (tools/bootstrap.sh), the test build (x86_64), a private Wine prefix with its
# server kept alive for the run, an X server for window tests, then ctest.
#   tools/test.sh [extra ctest arguments]
# QUORRA_BUILD_DIR selects another build tree (default build/test) and
# QUORRA_BUILD_TARGETS builds only the named targets (space separated).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${QUORRA_BUILD_DIR:-$root/build/test}"
case "$build" in /*) ;; *) build="$root/$build";; esac
export QUORRA_BUILD_DIR="$build"

# A cold run needs about 10 GB (libraries, build tree, Wine prefixes); a full
# disk shows up much later as odd test failures, so say it first.
free_kb="$(df -Pk "$root" 2>/dev/null | awk 'NR==2 {print $4}')"
if [ -n "$free_kb" ] && [ "$free_kb" -lt $((10 * 1024 * 1024)) ]; then
  echo "tools/test.sh: warning: only $((free_kb / 1024)) MB free under $root; a cold run needs about 10 GB" >&2
fi

# As many build and test jobs as this process may use cores (nproc follows
# taskset and cgroup limits); CMAKE_BUILD_PARALLEL_LEVEL overrides the build's.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [ "${1:-}" != --run-only ]; then
  tools/bootstrap.sh x86_64
  tools/bootstrap-ccache.sh >/dev/null
  tools/bootstrap-ui.sh
  tools/bootstrap-wine32.sh >/dev/null
  cmake --preset test -B "$build" >/dev/null
  if [ -n "${QUORRA_BUILD_TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$build" --target $QUORRA_BUILD_TARGETS
  else
    cmake --build "$build"
  fi
  tools/wine-run.sh --init "$build"
  # Window tests need a display: the rest of the run happens under Xvfb.
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --run-only "$@"
fi
shift

# No Mono or Gecko installers, no menu entries written to the host, and no
# debugger for a program that crashes: it would hold the program (and what
# it holds) until the test's time-out, and the retry after it would wait too.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
# Wine starts only in a prefix that neither links to the host's home nor maps
# its root (tools/wine-prefix.sh; every test program is checked the same way).
tools/wine-prefix.sh check "$WINEPREFIX"
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine)"

# One server and one set of Wine services for the whole run: each test
# program then starts in a fraction of a second.
# A server that is still up (the prefix set-up's, which ends on its own a
# moment after its last program) cannot be made persistent: a second server
# refuses to start while it runs, and without a persistent server every test
# program would start a new Wine session whose services, the Task Scheduler
# among them, end with it. So wait for it to end first.
"$wineserver" -w 2>/dev/null || true
persistent=
for _ in 1 2 3 4 5; do
  if "$wineserver" -p 2>/dev/null; then persistent=1; break; fi
  "$wineserver" -w 2>/dev/null || true
  sleep 1
done
[ -n "$persistent" ] || { echo "tools/test.sh: could not start a persistent Wine server in $WINEPREFIX" >&2; exit 1; }
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" cmd /c exit >/dev/null 2>&1 || true
# In a fresh prefix the service database stays locked while Wine's own
# services come up; tests that talk to services (the Task Scheduler among
# them) must not race that, so wait until the scheduler runs, asking for its
# start (which fails while the database is locked) until it does.
scheduler_running() { "$wine" sc query schedule 2>/dev/null | grep -qE 'STATE +: +4 +RUNNING'; }
deadline=$((SECONDS + 120))
until scheduler_running; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "tools/test.sh: Wine's Task Scheduler service is not running after 120 s:" >&2
    "$wine" sc query schedule >&2 || true
    exit 1
  fi
  "$wine" net start schedule >/dev/null 2>&1 || true
  sleep 1
done

# ctest starts the tests it knows to take longest first (the end-to-end cases
# among them), from the times it keeps in the build tree; a new build tree
# starts from the times kept in the repository, measured on a full run.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tools/tests/ctest-costs.txt "$costs"
fi

# A test program that fails is run once more: under load Wine now and then
# ends a program before it prints anything (seen on a test with a fake clock
# and no I/O). A real fault fails both runs, and ctest lists every failed run.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --repeat "${QUORRA_CTEST_REPEAT:-until-pass:2}" "$@"
