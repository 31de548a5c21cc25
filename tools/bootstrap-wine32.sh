#!/usr/bin/env bash
# Wine's 32-bit Windows DLLs, for checking the i686 product where it cannot
# run (tools/check-imports.py reads their export tables): the i386 PE DLLs of
# Debian's libwine:i386 at the installed Wine's version, unpacked into the
# dependency cache without installing the package or adding the architecture
# to the machine (apt works on lists of its own under the cache).
#   tools/bootstrap-wine32.sh        prints the folder of the DLLs
# QUORRA_DEPS_DIR overrides the cache root (default /var/cache/quorra-deps).
set -euo pipefail

DEPS_ROOT="${QUORRA_DEPS_DIR:-/var/cache/quorra-deps}"
SELF="$(readlink -f "${BASH_SOURCE[0]}")"
say() { printf '[bootstrap-wine32] %s\n' "$*" >&2; }
die() { printf '[bootstrap-wine32] FAILED: %s\n' "$*" >&2; exit 1; }

version="$(dpkg-query -W -f='${Version}' libwine 2>/dev/null)" || die "Wine (libwine) is not installed: run tools/bootstrap.sh"
key="$(printf '%s\n' "$version" | cat - "$SELF" | sha256sum | cut -c1-16)"
dir="$DEPS_ROOT/wine32-$key"
dlls="$dir/i386-windows"
if [ -f "$dir/.ready" ]; then
  echo "$dlls"
  exit 0
fi

mkdir -p "$DEPS_ROOT"
exec 7>"$DEPS_ROOT/.wine32.lock"
flock 7
if [ ! -f "$dir/.ready" ]; then
  rm -rf "$dir"
  apt_dir="$dir/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  : >"$apt_dir/status"
  apt_options=(-o APT::Architecture=i386 -o APT::Architectures::=i386 -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=$apt_dir/status" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
  say "fetching libwine:i386 $version"
  apt-get "${apt_options[@]}" update -qq >/dev/null || die "apt-get update (i386 lists)"
  (cd "$apt_dir/download" && apt-get "${apt_options[@]}" download -qq "libwine:i386=$version" >/dev/null) ||
    die "apt-get download libwine:i386=$version (the installed Wine's version)"
  dpkg-deb -x "$apt_dir"/download/libwine_*_i386.deb "$apt_dir/unpacked" || die "dpkg-deb -x"
  source_dlls="$apt_dir/unpacked/usr/lib/i386-linux-gnu/wine/i386-windows"
  [ -f "$source_dlls/kernel32.dll" ] || die "libwine:i386 has no i386-windows/kernel32.dll"
  mkdir -p "$dlls"
  # The PE modules only (their static import libraries are not needed).
  find "$source_dlls" -maxdepth 1 -type f \( -name '*.dll' -o -name '*.drv' -o -name '*.exe' \
    -o -name '*.ocx' -o -name '*.cpl' -o -name '*.sys' -o -name '*.acm' -o -name '*.tlb' -o -name '*.ds' \) \
    -exec mv -t "$dlls" {} +
  rm -rf "$apt_dir"
  touch "$dir/.ready"
  ln -sfn "$dir" "$DEPS_ROOT/wine32"
  for old in "$DEPS_ROOT"/wine32-*; do
    [ "$old" = "$dir" ] || rm -rf "$old"
  done
  say "$(find "$dlls" -type f | wc -l) modules of Wine $version ready in $dlls"
fi
echo "$dlls"
