#!/usr/bin/env bash
# Sets up what the UI engine needs on top of tools/bootstrap.sh (run as root):
#   - the CJK font package that pages with Japanese and Korean text render with;
#   - the Duktape sources from Debian's source package, unpacked into
#     $QUORRA_DEPS_DIR/duktape (the engine compiles them itself for each target);
#   - ESLint from the npm registry beside them (duktape/eslint), which checks
#     that the pages' scripts are ES5, the language the engine runs.
#
# It keeps its own cache entry, keyed by a hash of this script only, so the
# static libraries of tools/bootstrap.sh keep their cache key.
set -euo pipefail

DEPS_ROOT="${QUORRA_DEPS_DIR:-/var/cache/quorra-deps}"
SELF="$(readlink -f "${BASH_SOURCE[0]}")"
PACKAGES=(fonts-wqy-microhei fontconfig)

say() { printf '[bootstrap-ui] %s\n' "$*"; }
die() { printf '[bootstrap-ui] FAILED: %s\n' "$*" >&2; exit 1; }

mkdir -p "$DEPS_ROOT"
exec 8>"$DEPS_ROOT/.lock"
flock 8

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || die "apt-get update"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || die "apt-get install ${missing[*]}"
fi

KEY="$(sha256sum "$SELF" | cut -c1-16)"
dest="$DEPS_ROOT/duktape-$KEY"
if [ -f "$dest/.complete" ]; then
  ln -sfn "$dest" "$DEPS_ROOT/duktape"
  say "duktape: cached in $dest"
  exit 0
fi

SRC_CACHE="$DEPS_ROOT/sources"
mkdir -p "$SRC_CACHE"
if ! ls "$SRC_CACHE"/duktape_*.dsc >/dev/null 2>&1; then
  DEBSRC=/etc/apt/sources.list.d/quorra-bootstrap-ui-deb-src.sources
  trap 'rm -f "$DEBSRC"' EXIT
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  cat >"$DEBSRC" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  say "fetching source package: duktape"
  apt-get update -qq >/dev/null || die "apt-get update (deb-src)"
  (cd "$SRC_CACHE" && apt-get source --download-only -qq duktape >/dev/null 2>&1) || die "duktape: apt-get source"
  rm -f "$DEBSRC"
  apt-get update -qq >/dev/null || true
  trap - EXIT
fi

work="$DEPS_ROOT/work-duktape"
rm -rf "$work" "$dest"
mkdir -p "$work"
dsc="$(ls "$SRC_CACHE"/duktape_*.dsc | sort -V | tail -n 1)"
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null || die "duktape: unpack"
# The release ships the amalgamated sources with a configuration header that
# detects the platform itself (Windows included).
for f in duktape.c duktape.h duk_config.h; do
  [ -f "$work/src/src/$f" ] || die "duktape: $f missing from the source package"
done
mkdir -p "$dest/src"
cp "$work/src/src/duktape.c" "$work/src/src/duktape.h" "$work/src/src/duk_config.h" "$dest/src/"
cp "$work/src/LICENSE.txt" "$dest/" 2>/dev/null || true
rm -rf "$work"
if ! command -v npm >/dev/null 2>&1; then
  say "installing packages: nodejs npm"
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null || die "apt-get install nodejs npm"
fi
npm install --prefix "$dest/eslint" --no-audit --no-fund --loglevel=error eslint@8.57.0 >/dev/null ||
  die "eslint: npm install"
touch "$dest/.complete"
ln -sfn "$dest" "$DEPS_ROOT/duktape"
for old in "$DEPS_ROOT"/duktape-*; do
  [ "$old" = "$dest" ] || rm -rf "$old"
done
say "duktape: ready in $dest"
