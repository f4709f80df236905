/*
 * Builds image records and complete image files in memory for the tests. PNG and JPEG files come
 * from libspng and TurboJPEG, while BMP files and the bare PNG are put together from small integer
 * writers, with a chunk writer that adds the length and CRC. When a codec fails, the builder
 * reports a non-fatal test failure and returns an empty string, so the calling test runs on.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace helvox::images::fixtures {
namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void PutBE32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Bitwise CRC-32 as PNG uses it. The mask 0 - (crc & 1) is all ones when the low bit is set and
// zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The length counts the body alone, but the CRC covers type and body.
void PutChunk(std::string& out, const std::string& type, const std::string& body) {
  PutBE32(out, uint32_t(body.size()));
  out += type + body;
  PutBE32(out, Crc32(type + body));
}

}  // namespace

std::vector<uint8_t> Gradient(uint32_t width, uint32_t height, size_t channels) {
  std::vector<uint8_t> out;
  out.reserve(size_t{width} * height * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < channels; ++c) {
        // Multiplying before dividing keeps the integer slope from collapsing to 0. One channel
        // peaks at 30 + 149 + 59 = 238, so it never wraps in a byte.
        out.push_back(uint8_t(30 + 150 * x / width + 60 * y / height + 10 * c));
      }
    }
  }
  return out;
}

model::Image Record(model::ImageFormat format, std::string data, uint32_t width, uint32_t height) {
  model::Image img;
  img.format = format;
  img.data = std::move(data);
  img.width = width;
  img.height = height;
  return img;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string MakePNG(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth,
                    const std::vector<uint8_t>& samples, const std::vector<Color>& palette,
                    bool interlaced) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{width, height, bitDepth, colorType, 0, 0, uint8_t(interlaced ? 1 : 0)};
  int rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0 && !palette.empty()) {
    spng_plte plte{};
    plte.n_entries = uint32_t(palette.size());
    // spng_plte holds 256 entries, so a palette must not be longer.
    for (size_t i = 0; i < palette.size(); ++i) {
      plte.entries[i] = {palette[i].r, palette[i].g, palette[i].b, 0};
    }
    rc = spng_set_plte(ctx, &plte);
  }
  if (rc == 0) {
    rc = spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
  }
  size_t len = 0;
  // The buffer now belongs to the caller, so it outlives the context and is released with free. On
  // failure rc receives the reason.
  void* buf = rc == 0 ? spng_get_png_buffer(ctx, &len, &rc) : nullptr;
  spng_ctx_free(ctx);
  if (!buf) {
    ADD_FAILURE() << "test PNG: " << spng_strerror(rc);
    return {};
  }
  std::string out(static_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

std::string MakeJPEG(uint32_t width, uint32_t height, int pixelFormat,
                     const std::vector<uint8_t>& pixels, int subsampling, int quality) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // Pitch 0 means rows without padding. The null buffer lets TurboJPEG allocate the output, hence
  // tjFree below.
  int rc = tjCompress2(h, pixels.data(), int(width), 0, int(height), pixelFormat, &buf, &len,
                       subsampling, quality, 0);
  // Copied before tjDestroy, because the text is stored in the handle.
  std::string err = tjGetErrorStr2(h);
  tjDestroy(h);
  if (rc != 0) {
    ADD_FAILURE() << "test JPEG: " << err;
    return {};
  }
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  return out;
}

std::string MakeBMP(const BMPSpec& s) {
  const size_t bytesPerPixel = s.bits / 8;
  // Widened to 64 bits before negation, since the lowest int32_t has no positive counterpart.
  const size_t rows = size_t(s.height < 0 ? -int64_t{s.height} : s.height);
  const size_t columns = size_t(s.width < 0 ? -int64_t{s.width} : s.width);
  const size_t rowBytes = columns * bytesPerPixel;
  // Rows are padded to 4 bytes: 37 columns of 8 bits give (296 + 31) / 32 * 4 = 40.
  const size_t stride = (columns * s.bits + 31) / 32 * 4;
  // Masks add to the offset only after a 40-byte header; in a larger one they lie inside infoSize.
  const size_t offset =
      14 + s.infoSize + 4 * s.masks.size() * (s.infoSize == 40) + 4 * s.palette.size();
  std::string out = "BM";
  Put32(out, uint32_t(offset + stride * rows));
  Put32(out, 0);
  Put32(out, uint32_t(offset));
  Put32(out, s.infoSize);
  Put32(out, uint32_t(s.width));
  Put32(out, uint32_t(s.height));
  Put16(out, 1);
  Put16(out, s.bits);
  Put32(out, s.compression);
  Put32(out, uint32_t(stride * rows));
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, s.colorsUsed);
  Put32(out, 0);
  for (uint32_t m : s.masks) Put32(out, m);
  while (out.size() < 14 + s.infoSize) out.push_back('\0');
  for (const Color& c : s.palette) {
    out += {char(c.b), char(c.g), char(c.r), '\0'};
  }
  for (size_t i = 0; i < rows && !s.headersOnly; ++i) {
    // With 3 rows and a positive height, i = 0 stores row 2 first. A row that pixels does not
    // fully contain is left out, except for its padding.
    const size_t y = s.height < 0 ? i : rows - 1 - i;
    if ((y + 1) * rowBytes <= s.pixels.size()) {
      out.append(reinterpret_cast<const char*>(s.pixels.data()) + y * rowBytes, rowBytes);
    }
    out.append(stride - rowBytes, '\0');
  }
  return out;
}

std::string PNGHeaderOnly(uint32_t width, uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr += {8, 0, 0, 0, 0};
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IEND", "");
  return out;
}

std::string PatchJPEGSize(std::string jpeg, uint16_t width, uint16_t height) {
  // Starts after the two-byte SOI marker. Length and precision take three bytes after the marker,
  // so height sits at i + 5 and width at i + 7, both big-endian.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      jpeg[i + 5] = char(height >> 8);
      jpeg[i + 6] = char(height & 0xFF);
      jpeg[i + 7] = char(width >> 8);
      jpeg[i + 8] = char(width & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "test JPEG: no frame header";
  return jpeg;
}

}  // namespace helvox::images::fixtures
