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

# The compiler cache that tools/bootstrap-ccache.sh sets up, shared by every
# checkout on the machine: paths under the checkout are hashed relative to the
# build tree (the objects name them relative to it anyway, -ffile-prefix-map),
# so a fresh clone reuses what another checkout compiled. Without ccache or
# its folder, everything is compiled.
if(DEFINED ENV{QUORRA_CCACHE_DIR})
  set(_quorra_ccache_dir "$ENV{QUORRA_CCACHE_DIR}")
else()
  set(_quorra_ccache_dir "/var/cache/quorra-ccache")
endif()
find_program(QUORRA_CCACHE ccache)
if(QUORRA_CCACHE AND IS_DIRECTORY "${_quorra_ccache_dir}")
  get_filename_component(_quorra_checkout "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env "CCACHE_DIR=${_quorra_ccache_dir}"
      "CCACHE_BASEDIR=${_quorra_checkout}" CCACHE_NOHASHDIR=1 "${QUORRA_CCACHE}")
  endforeach()
endif()
