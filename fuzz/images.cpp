// The image decoders (PNG, JPEG, BMP) and raw grey data; the first byte picks
// the decoder and, for raw data, the stated size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helvox/pkg/images/codecs.hpp"
#include "helvox/pkg/images/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helvox::images;
  if (size < 3) return 0;
  std::string_view file(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 4) {
    case 0: (void)codec::DecodePNG(file); break;
    case 1: (void)codec::DecodeJPEG(file); break;
    case 2: (void)codec::DecodeBMP(file); break;
    default: {
      helvox::model::Image image;
      image.format = helvox::model::IMAGE_FORMAT_RAW;
      image.width = data[1];
      image.height = data[2];
      image.data = std::string(file);
      (void)Decode(&image);
    }
  }
  return 0;
}
