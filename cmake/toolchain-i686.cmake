# Toolchain of the i686 build (the product): the libraries that
# tools/bootstrap-product.sh built for it, optimised for size.
set(QUORRA_TARGET product/i686)
set(QUORRA_BOOTSTRAP_COMMAND tools/bootstrap-product.sh)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake")
