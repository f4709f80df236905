# Package links of the service (tarsel_core).

# Local HTTP API: Boost.Asio/Beast (header-only), rapidjson (header-only), threads.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(tarsel_core PUBLIC Boost::headers Threads::Threads)

# ThreadSanitizer does not model std::atomic_thread_fence, and g++ 12 refuses
# it under -fsanitize=thread. For that build only, Asio uses its fallbacks:
# Boost's atomic_count (read-modify-write operations, which the sanitizer
# models) and no fenced blocks (handlers change threads through the
# scheduler's mutex). Every target that includes Asio links tarsel_core, so
# all of them see the same definitions.
if(TARSEL_SANITIZE STREQUAL "thread")
  target_compile_definitions(tarsel_core PUBLIC BOOST_ASIO_DISABLE_STD_ATOMIC
                                                BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
