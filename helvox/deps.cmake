# Image codecs: libspng (PNG) and TurboJPEG (JPEG) for helvox/pkg/images.
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(helvox PUBLIC PkgConfig::SPNG PkgConfig::TURBOJPEG)
