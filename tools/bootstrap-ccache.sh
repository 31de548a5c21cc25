#!/usr/bin/env bash
# The compiler cache (Debian's ccache) and its folder, outside the checkout
# like the library cache, so that every checkout and build tree on this
# machine shares it (run as root). The CMake toolchain uses it as the
# compiler launcher when it is there; a machine without it builds everything.
#   tools/bootstrap-ccache.sh        prints the cache folder
# QUORRA_CCACHE_DIR overrides the folder (default /var/cache/quorra-ccache).
# It is kept apart from tools/bootstrap.sh, whose hash keys the libraries.
set -euo pipefail

dir="${QUORRA_CCACHE_DIR:-/var/cache/quorra-ccache}"
say() { printf '[bootstrap-ccache] %s\n' "$*" >&2; }
die() { printf '[bootstrap-ccache] FAILED: %s\n' "$*" >&2; exit 1; }

if ! dpkg-query -W -f='${Status}\n' ccache 2>/dev/null | grep -q '^install ok installed$'; then
  say "installing ccache"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || die "apt-get update"
  apt-get install -y -qq --no-install-recommends ccache >/dev/null || die "apt-get install ccache"
fi

# Objects from the cache go into the product: only its owner may write there.
umask 022
mkdir -p "$dir"
[ "$(stat -c %u "$dir")" = "$(id -u)" ] || die "$dir belongs to another user"
chmod go-w "$dir"
# Both build trees of a checkout fit, with room for a few versions of each.
[ -f "$dir/ccache.conf" ] || printf 'max_size = 8G\n' >"$dir/ccache.conf"
echo "$dir"
