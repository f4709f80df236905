// Test inputs for the image conversion tests, made directly with the codec
// libraries (PNG, JPEG) or byte by byte (BMP), independently of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/images/picture.hpp"

namespace helvox::images::fixtures {

// Smooth, deterministic 8-bit samples: `channels` per pixel, rows top-down.
std::vector<uint8_t> Gradient(uint32_t width, uint32_t height, size_t channels = 1);

model::Image Record(model::ImageFormat format, std::string data, uint32_t width = 0,
                    uint32_t height = 0);

std::string Bytes(const std::vector<uint8_t>& v);

// A PNG written by libspng. `samples` are in the PNG's own layout (rows of
// packed samples for bit depths below 8, big-endian for 16).
std::string MakePNG(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth,
                    const std::vector<uint8_t>& samples, const std::vector<Color>& palette = {},
                    bool interlaced = false);

// A baseline JPEG written by TurboJPEG from pixels of `pixelFormat` (TJPF_*).
std::string MakeJPEG(uint32_t width, uint32_t height, int pixelFormat,
                     const std::vector<uint8_t>& pixels, int subsampling, int quality = 90);

// A BMP file. `pixels` are top-down rows without padding in the file's own
// sample order (indices, or B, G, R[, X]); the builder pads the rows and
// stores them bottom-up unless `height` is negative.
struct BMPSpec {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 8;
  uint32_t infoSize = 40;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  std::vector<uint32_t> masks;  // written right after the 40-byte header
  std::vector<Color> palette;
  std::vector<uint8_t> pixels;
  bool headersOnly = false;  // stop after the palette (for announced sizes only)
};
std::string MakeBMP(const BMPSpec& spec);

// Only a PNG signature, an IHDR chunk (8-bit grey) with a valid CRC, and IEND.
std::string PNGHeaderOnly(uint32_t width, uint32_t height);

// Rewrites the frame size in the first SOF marker of a JPEG.
std::string PatchJPEGSize(std::string jpeg, uint16_t width, uint16_t height);

}  // namespace helvox::images::fixtures
