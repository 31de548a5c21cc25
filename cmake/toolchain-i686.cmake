# Toolchain of the i686 build (the product): the libraries that
# tools/bootstrap-product.sh built for it, optimised for size.
set(QUORRA_TARGET product/i686)
set(QUORRA_BOOTSTRAP_COMMAND tools/bootstrap-product.sh)
# The switch its Crypto++ was built with (see tools/bootstrap-product.sh).
set(QUORRA_CRYPTOPP_DEFINITIONS CRYPTOPP_NO_ASSIGN_TO_INTEGER)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake")
