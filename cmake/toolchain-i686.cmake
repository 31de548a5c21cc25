# Toolchain of the i686 build: the libraries that tools/bootstrap.sh built for it.
set(QUORRA_TARGET i686)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake")
