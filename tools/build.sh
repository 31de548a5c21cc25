#!/usr/bin/env bash
# Builds the product (i686, Release) and the tests (x86_64) from a fresh
# machine: packages and libraries first (tools/bootstrap.sh for the tests,
# tools/bootstrap-product.sh for the product's libraries built for size).
#   tools/build.sh            both builds
#   tools/build.sh --product  the product build only
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ "${1:-}" != --product ]; then
  tools/bootstrap.sh x86_64
fi
tools/bootstrap-product.sh
tools/bootstrap-ccache.sh >/dev/null
# As many build jobs as this process may use cores (nproc follows taskset).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
tools/bootstrap-ui.sh
# Wine's 32-bit DLLs, against which CI checks the product's imports.
tools/bootstrap-wine32.sh >/dev/null
cmake --preset product >/dev/null
cmake --build --preset product
if [ "${1:-}" != --product ]; then
  cmake --preset test >/dev/null
  cmake --build --preset test
fi
