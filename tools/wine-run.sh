#!/usr/bin/env bash
# Runs a Windows program under Wine in the private prefix of its build tree
# (used by ctest as the cross-compiling emulator). The prefix is made and
# checked by tools/wine-prefix.sh: its Z: drive shows only the checkout and
# the build tree, and Wine is not started in a prefix that reaches the host.
#   tools/wine-run.sh PROGRAM [ARGS...]
#   tools/wine-run.sh --init BUILD_DIR      create the prefix only
set -euo pipefail
# shellcheck source=tools/wine-prefix.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"

find_build_dir() {
  local d
  d="$(cd "$(dirname "$1")" && pwd)"
  while [ "$d" != / ]; do
    [ -f "$d/CMakeCache.txt" ] && { echo "$d"; return; }
    d="$(dirname "$d")"
  done
  echo "wine-run: no build tree above $1" >&2
  exit 2
}

if [ "${1:-}" = --init ]; then
  build="$(cd "$2" && pwd)"
  shift 2
  set -- ""
else
  build="${QUORRA_BUILD_DIR:-$(find_build_dir "$1")}"
fi

export WINEPREFIX="${QUORRA_WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko installers, no menu entries written to the host, and no
# debugger for a program that crashes: it would hold the program (and what
# it holds) until the test's time-out, and the retry after it would wait too.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
export WINEARCH=win64
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine)"
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"

root="$(wine_root "$build")"
if [ ! -f "$WINEPREFIX/.quorra-ready-confined" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.quorra-ready-confined" ]; then
    rm -rf "$WINEPREFIX"
    wine_prefix_seed "$WINEPREFIX" "$root"
    "$WINE" wineboot -i >/dev/null 2>&1
    # The set-up's server ends a moment after its last program; whoever
    # makes the server persistent next needs it gone.
    "$WINESERVER" -w 2>/dev/null || true
    wine_prefix_check "$WINEPREFIX"
    touch "$WINEPREFIX/.quorra-ready-confined"
  fi
  flock -u 9
fi
wine_prefix_check "$WINEPREFIX" || exit 2

[ -n "${1:-}" ] || exit 0
# The program and the current folder through the wine-root, so that Wine
# names them on Z: (a current folder outside it becomes the build tree).
program="$1"
shift
if [ -f "$program" ]; then
  view="$(wine_root_view "$program" "$root")" ||
    { echo "wine-run: $program lies outside the checkout and the build tree" >&2; exit 2; }
  program="$view"
fi
cd "$(wine_root_view "$PWD" "$root" || wine_root_view "$build" "$root")"
# ctest lists a test program's cases once, when it starts, and does not retry
# a failed listing: the whole run then stops before any test. Under load Wine
# now and then ends a program before it prints anything, so a listing that
# fails with no output is asked for again (a real fault fails every time).
if [ "$*" = --gtest_list_tests ]; then
  for attempt in 1 2 3; do
    listing="$("$WINE" "$program" "$@")" && rc=0 || rc=$?
    if [ "$rc" -eq 0 ] || [ -n "$listing" ]; then break; fi
    echo "wine-run: listing the tests of $program failed ($rc) with no output, attempt $attempt" >&2
    sleep 1
  done
  printf '%s\n' "$listing"
  exit "$rc"
fi
exec "$WINE" "$program" "$@"
