# Packages the service links (tarsel_core). Appended to by each facility.

# GPIO lines: libgpiod 1.6 and its C++ binding (the binding's pkg-config file
# does not pull in the C library, so both are named).
pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiodcxx libgpiod)
target_link_libraries(tarsel_core PUBLIC PkgConfig::GPIOD)

# Events-service client: HTTPS through libcurl (OpenSSL flavour); OpenSSL is
# also used directly by the HTTPS test server in tests/support.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(tarsel_core PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
