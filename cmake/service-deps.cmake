# Packages the service links (tarsel_core). Appended to by each facility.

# GPIO lines: libgpiod 1.6 and its C++ binding (the binding's pkg-config file
# does not pull in the C library, so both are named).
pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiodcxx libgpiod)
target_link_libraries(tarsel_core PUBLIC PkgConfig::GPIOD)

# Events-service client: HTTPS through Boost.Asio/Beast over OpenSSL (the
# same stack as the local API, so no further library); OpenSSL is also used
# directly by the HTTPS test server in tests/support.
find_package(OpenSSL REQUIRED)
target_link_libraries(tarsel_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)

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

# --- Configuration: TOML reader and the built-in configuration tree --------------------------

pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
target_link_libraries(tarsel_core PUBLIC PkgConfig::TOMLPLUSPLUS)

# The files configs/<folder>/conf/app.toml are compiled into the program as raw
# string literals; TARSEL_VENDOR_PROFILE names the folder laid over "default".
set(TARSEL_CONFIGS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/configs)
if(NOT TARSEL_VENDOR_PROFILE MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "TARSEL_VENDOR_PROFILE must be a folder name, got '${TARSEL_VENDOR_PROFILE}'")
endif()
foreach(required default ${TARSEL_VENDOR_PROFILE})
  if(NOT EXISTS ${TARSEL_CONFIGS_DIR}/${required}/conf/app.toml)
    message(FATAL_ERROR "configs/${required}/conf/app.toml is missing (TARSEL_VENDOR_PROFILE=${TARSEL_VENDOR_PROFILE})")
  endif()
endforeach()

file(GLOB TARSEL_CONFIG_FILES CONFIGURE_DEPENDS
  RELATIVE ${TARSEL_CONFIGS_DIR} ${TARSEL_CONFIGS_DIR}/*/conf/app.toml)
list(SORT TARSEL_CONFIG_FILES)

set(_tarsel_delim "tarsel_config")
set(_tarsel_entries "")
foreach(rel ${TARSEL_CONFIG_FILES})
  # Editing a profile re-runs this generation on the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARSEL_CONFIGS_DIR}/${rel})
  file(READ ${TARSEL_CONFIGS_DIR}/${rel} _tarsel_content)
  string(FIND "${_tarsel_content}" ")${_tarsel_delim}\"" _tarsel_clash)
  if(NOT _tarsel_clash EQUAL -1)
    message(FATAL_ERROR "configs/${rel} contains the raw string delimiter ${_tarsel_delim}")
  endif()
  string(APPEND _tarsel_entries
    "    {\"${rel}\", R\"${_tarsel_delim}(${_tarsel_content})${_tarsel_delim}\"},\n")
endforeach()

set(_tarsel_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/tarsel_builtin_configs.cpp)
file(WRITE ${_tarsel_generated}.new
"// Generated from configs/ by cmake/service-deps.cmake. Do not edit.
#include \"pkg/config/builtin.hpp\"

namespace tarsel::config {

const std::string_view Config = \"${TARSEL_VENDOR_PROFILE}\";

namespace {
constexpr BuiltinFile kBuiltinFiles[] = {
${_tarsel_entries}};
}  // namespace

std::span<const BuiltinFile> BuiltinTree() { return kBuiltinFiles; }

}  // namespace tarsel::config
")
file(COPY_FILE ${_tarsel_generated}.new ${_tarsel_generated} ONLY_IF_DIFFERENT)
file(REMOVE ${_tarsel_generated}.new)
target_sources(tarsel_core PRIVATE ${_tarsel_generated})

# Command line: CLI11 (header-only).
find_package(CLI11 REQUIRED)
target_link_libraries(tarsel_core PUBLIC CLI11::CLI11)

# Offline decisions: the store is an SQLite file (Debian's libsqlite3).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(tarsel_core PUBLIC PkgConfig::SQLITE3)

# Readiness and watchdog messages to systemd: our own datagram (pkg/svcmgr/notify.cpp).

# --- Build description: version, vendor profile, build type, source revision -----------------
set(_tarsel_build_type "${CMAKE_BUILD_TYPE}")
if(NOT TARSEL_SANITIZE STREQUAL "")
  string(APPEND _tarsel_build_type "+${TARSEL_SANITIZE}")
endif()
set(_tarsel_build_info ${CMAKE_CURRENT_BINARY_DIR}/generated/tarsel_build_info.cpp)
add_custom_target(tarsel_build_info
  BYPRODUCTS ${_tarsel_build_info}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR} -DOUT=${_tarsel_build_info}
          -DVERSION=${PROJECT_VERSION} -DPROFILE=${TARSEL_VENDOR_PROFILE}
          -DBUILD_TYPE=${_tarsel_build_type}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/revision.cmake
  COMMENT "" VERBATIM)
target_sources(tarsel_core PRIVATE ${_tarsel_build_info})
add_dependencies(tarsel_core tarsel_build_info)
