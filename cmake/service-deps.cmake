# Packages the service links (appended by each area).

# Events-service client: HTTPS through libcurl (OpenSSL flavour); OpenSSL is
# also used directly by the HTTPS test server in tests/support.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(tarsel_core PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
