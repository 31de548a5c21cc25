#!/usr/bin/env bash
# The i686 libraries of the shipped executable, built for size (run as root).
# The recipes are those of tools/bootstrap.sh, run with the cross compilers
# wrapped so that every library is optimised for size, with every function and
# datum in its own section for the linker to drop what the program never
# reaches. Crypto++ is built with its own switch that keeps its parameter
# objects apart from its big-integer code (CRYPTOPP_NO_ASSIGN_TO_INTEGER): we
# use AES, MD5 and the text encoders only, and without it the program carried
# the library's whole public-key half. The product's CMake toolchain gives
# the same switch to the code that includes Crypto++'s headers.
#
# It keeps its own cache root ($QUORRA_DEPS_DIR/product-<key>, keyed by this
# script and tools/bootstrap.sh), so the test build's libraries keep theirs;
# $QUORRA_DEPS_DIR/product links to it and the product preset's toolchain
# reads product/i686 there.
set -euo pipefail

DEPS_ROOT="${QUORRA_DEPS_DIR:-/var/cache/quorra-deps}"
SELF="$(readlink -f "${BASH_SOURCE[0]}")"
TOOLS="$(dirname "$SELF")"
FLAGS="-Os -ffunction-sections -fdata-sections -DCRYPTOPP_NO_ASSIGN_TO_INTEGER"

say() { printf '[bootstrap-product] %s\n' "$*"; }

KEY="$(cat "$SELF" "$TOOLS/bootstrap.sh" | sha256sum | cut -c1-16)"
root="$DEPS_ROOT/product-$KEY"
mkdir -p "$DEPS_ROOT/sources" "$root/bin"
# Source packages are shared with the other targets.
ln -sfn "$DEPS_ROOT/sources" "$root/sources"
for compiler in i686-w64-mingw32-gcc-posix i686-w64-mingw32-g++-posix; do
  # The size flags come last, so that they win over the recipes' own -O2/-O3.
  printf '#!/bin/sh\nexec /usr/bin/%s "$@" %s\n' "$compiler" "$FLAGS" >"$root/bin/$compiler"
  chmod +x "$root/bin/$compiler"
done

PATH="$root/bin:$PATH" QUORRA_DEPS_DIR="$root" "$TOOLS/bootstrap.sh" i686
ln -sfn "$root" "$DEPS_ROOT/product"
for old in "$DEPS_ROOT"/product-*; do
  [ "$old" = "$root" ] || rm -rf "$old"
done
say "i686 libraries for size ready in $root"
