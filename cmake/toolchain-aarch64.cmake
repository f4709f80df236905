# Cross-build for the board (64-bit ARM, Debian's aarch64-linux-gnu
# multiarch libraries from the :arm64 -dev packages; scripts/setup-arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the multiarch folders of the host's root;
# programs (cmake helpers, pkg-config, systemd-analyze) are the host's own.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and CTest's test discovery) run under user-mode emulation.
find_program(TARSEL_QEMU_AARCH64 qemu-aarch64-static)
if(TARSEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARSEL_QEMU_AARCH64} -L /)
endif()
