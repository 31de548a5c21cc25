# Toolchain of the x86_64 build: the libraries that tools/bootstrap.sh built for it.
set(QUORRA_TARGET x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake")
