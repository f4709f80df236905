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

Result<Picture> DecodePNG(std::string_view file);
Result<std::string> EncodePNG(const Picture& picture);

Result<Picture> DecodeBMP(std::string_view file);
Result<std::string> EncodeBMP(const Picture& picture);

Result<Picture> DecodeJPEG(std::string_view file);
Result<std::string> EncodeJPEG(const Picture& picture, int quality);

}  // namespace helvox::images::codec
