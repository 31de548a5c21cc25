# The static third-party libraries that tools/bootstrap.sh built into the
# dependency prefix named by the toolchain file.

set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
set(Boost_USE_MULTITHREADED ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG
  COMPONENTS thread locale program_options date_time regex chrono atomic system filesystem)

find_package(ZLIB REQUIRED)
if(NOT TARGET BZip2::BZip2)
  add_library(BZip2::BZip2 STATIC IMPORTED)
  set_target_properties(BZip2::BZip2 PROPERTIES
    IMPORTED_LOCATION "${QUORRA_DEPS_PREFIX}/lib/libbz2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORRA_DEPS_PREFIX}/include")
endif()

find_package(fmt 9 REQUIRED CONFIG)
find_package(spdlog 1.10 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)
# libzip's installed package does not look for its own dependencies.
find_package(libzip REQUIRED CONFIG)
set_property(TARGET libzip::zip APPEND PROPERTY INTERFACE_LINK_LIBRARIES BZip2::BZip2 ZLIB::ZLIB bcrypt advapi32)

if(NOT TARGET cryptopp::cryptopp)
  add_library(cryptopp::cryptopp STATIC IMPORTED)
  set_target_properties(cryptopp::cryptopp PROPERTIES
    IMPORTED_LOCATION "${QUORRA_DEPS_PREFIX}/lib/libcryptopp.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORRA_DEPS_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32"
    INTERFACE_COMPILE_DEFINITIONS "${QUORRA_CRYPTOPP_DEFINITIONS}")
endif()

if(QUORRA_BUILD_TESTS)
  find_package(GTest 1.12 REQUIRED CONFIG)
endif()

# Boost.Uuid's random generator draws from BCryptGenRandom.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
