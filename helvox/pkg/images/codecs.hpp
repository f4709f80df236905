// File codecs behind Decode and Encode. Each decoder takes the whole file in
// memory, checks the announced size against the limits before it allocates
// the pixels, and turns every failure of the file or the library into an error.
#pragma once

#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/images/picture.hpp"

namespace helvox::images::codec {

// ErrImageEmpty for a zero side, ErrImageTooLarge beyond kMaxSide or kMaxPixels.
Error CheckDecodeSize(uint64_t width, uint64_t height);

// The encoders write `dpi` (dots per inch) into the file when it is not 0:
// PNG pHYs and BMP in pixels per metre, JPEG as the JFIF density in dots per
// inch (up to 65535).
Result<Picture> DecodePNG(std::string_view file);
Result<std::string> EncodePNG(const Picture& picture, uint32_t dpi = 0);

Result<Picture> DecodeBMP(std::string_view file);
Result<std::string> EncodeBMP(const Picture& picture, uint32_t dpi = 0);

Result<Picture> DecodeJPEG(std::string_view file);
Result<std::string> EncodeJPEG(const Picture& picture, int quality, uint32_t dpi = 0);

// Pixels per metre for `dpi` dots per inch, rounded.
inline uint32_t PixelsPerMetre(uint32_t dpi) {
  return static_cast<uint32_t>((uint64_t{dpi} * 10000 + 127) / 254);
}

}  // namespace helvox::images::codec
