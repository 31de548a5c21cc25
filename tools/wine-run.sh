#!/usr/bin/env bash
# Runs a Windows program under Wine in the private prefix of its build tree
# (used by ctest as the cross-compiling emulator).
#   tools/wine-run.sh PROGRAM [ARGS...]
#   tools/wine-run.sh --init BUILD_DIR      create the prefix only
set -euo pipefail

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
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine)"
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"

if [ ! -f "$WINEPREFIX/.quorra-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.quorra-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$WINE" wineboot -i >/dev/null 2>&1
    touch "$WINEPREFIX/.quorra-ready"
  fi
  flock -u 9
fi

[ -n "${1:-}" ] || exit 0
exec "$WINE" "$@"
