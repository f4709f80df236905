# Package links of the service (tarsel_core).

# Local HTTP API: Boost.Asio/Beast (header-only), rapidjson (header-only), threads.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(tarsel_core PUBLIC Boost::headers Threads::Threads)
