# Delegates to the toolchain file that tools/bootstrap.sh writes for
# QUORRA_TARGET (set by the preset's toolchain file that includes this one).
if(DEFINED ENV{QUORRA_DEPS_DIR})
  set(_quorra_deps "$ENV{QUORRA_DEPS_DIR}")
else()
  set(_quorra_deps "/var/cache/quorra-deps")
endif()
if(NOT DEFINED QUORRA_BOOTSTRAP_COMMAND)
  set(QUORRA_BOOTSTRAP_COMMAND "tools/bootstrap.sh ${QUORRA_TARGET}")
endif()
if(NOT EXISTS "${_quorra_deps}/${QUORRA_TARGET}/toolchain.cmake")
  message(FATAL_ERROR "No ${QUORRA_TARGET} dependencies in ${_quorra_deps}: run ${QUORRA_BOOTSTRAP_COMMAND}")
endif()
include("${_quorra_deps}/${QUORRA_TARGET}/toolchain.cmake")
# Sources that tools/bootstrap-ui.sh keeps beside the libraries (Duktape).
set(QUORRA_DEPS_ROOT "${_quorra_deps}")
