// PNG through libspng.
#include <spng.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "helvox/pkg/images/codecs.hpp"
#include "helvox/pkg/images/images.hpp"

namespace helvox::images::codec {
namespace {

// Ancillary chunks are not used; keep what a hostile file can make the
// library hold (e.g. through compressed text chunks) small.
constexpr size_t kMaxChunkSize = size_t{1} << 24;
// Bounds the chunks held together, where kMaxChunkSize bounds a single one; both are 16777216
// bytes.
constexpr size_t kMaxChunkCache = size_t{1} << 24;

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Sides beyond the limits set in DecodePNG get the same cause as in CheckDecodeSize, so callers
// can test for ErrImageTooLarge whichever check stopped the file.
Error PNGError(int code) {
  if (code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT) {
    return Errorf("%w: png: %s", ErrImageTooLarge, spng_strerror(code));
  }
  return Errorf("png: %s", spng_strerror(code));
}

// Unpacks palette indices of 1, 2, 4 or 8 bits, rows padded to whole bytes.
std::vector<uint8_t> UnpackIndices(const std::vector<uint8_t>& packed, uint32_t width,
                                   uint32_t height, unsigned depth) {
  if (depth == 8) return packed;
  // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
  const size_t rowBytes = (size_t{width} * depth + 7) / 8;
  const unsigned mask = (1u << depth) - 1;
  std::vector<uint8_t> out(size_t{width} * height);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* row = packed.data() + y * rowBytes;
    for (size_t x = 0; x < width; ++x) {
      const size_t bit = x * depth;
      // The leftmost pixel sits in the highest bits. With depth 2, pixel 5 starts at bit 10: byte
      // 1, shift 8 - 2 - 2 = 4. The depths divide 8, so an index never spans two bytes and the
      // shift never drops below 0.
      const unsigned shift = 8 - depth - bit % 8;
      out[y * width + x] = static_cast<uint8_t>((row[bit / 8] >> shift) & mask);
    }
  }
  return out;
}

// Decodes the whole image in layout `fmt`. `minimum` is the number of bytes the caller is going to
// read; a smaller size from the library is refused before decoding, while a larger one is left for
// the caller to trim.
Result<std::vector<uint8_t>> DecodeAs(spng_ctx* ctx, int fmt, size_t minimum) {
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx, fmt, &size)) return PNGError(rc);
  if (size < minimum) return Error::New("png: unexpected decoded size");
  std::vector<uint8_t> out(size);
  if (int rc = spng_decode_image(ctx, out.data(), out.size(), fmt, 0)) return PNGError(rc);
  // Read on to IEND so that a damaged or cut tail is noticed as well.
  if (int rc = spng_decode_chunks(ctx)) return PNGError(rc);
  return out;
}

Result<Picture> DecodeIndexed(spng_ctx* ctx, const spng_ihdr& ihdr) {
  // Size of the rows as UnpackIndices walks them: 10 x 4 pixels of 1 bit need 2 * 4 = 8 bytes.
  // Passing it as the minimum keeps that loop inside the buffer.
  const size_t packed = (size_t{ihdr.width} * ihdr.bit_depth + 7) / 8 * ihdr.height;
  Result<std::vector<uint8_t>> raw = DecodeAs(ctx, SPNG_FMT_PNG, packed);
  if (!raw.ok()) return raw.error();
  spng_plte plte{};
  if (int rc = spng_get_plte(ctx, &plte)) return PNGError(rc);
  std::vector<Color> palette;
  // Indices beyond the file's palette are not an error: Picture::Paletted pads the missing colours
  // with black.
  for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
    palette.push_back({plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
  }
  return Picture::Paletted(ihdr.width, ihdr.height,
                           UnpackIndices(*raw, ihdr.width, ihdr.height, ihdr.bit_depth),
                           std::move(palette));
}

// Grey sources stay grey: 16-bit and grey-with-alpha ones come out of the
// library as equal R, G, B (alpha dropped) and keep one channel.
Result<Picture> DecodeGray(spng_ctx* ctx, const spng_ihdr& ihdr) {
  const size_t count = size_t{ihdr.width} * ihdr.height;
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8) {
    Result<std::vector<uint8_t>> grey = DecodeAs(ctx, SPNG_FMT_G8, count);
    if (!grey.ok()) return grey.error();
    // Picture::Gray insists on the exact length, and DecodeAs may return more.
    grey->resize(count);
    return Picture::Gray(ihdr.width, ihdr.height, std::move(*grey));
  }
  Result<std::vector<uint8_t>> rgb = DecodeAs(ctx, SPNG_FMT_RGB8, 3 * count);
  if (!rgb.ok()) return rgb.error();
  std::vector<uint8_t> grey(count);
  // The three channels are equal here, so the first one is the grey level; pixel 2 is read from
  // byte 6.
  for (size_t i = 0; i < count; ++i) grey[i] = (*rgb)[3 * i];
  return Picture::Gray(ihdr.width, ihdr.height, std::move(grey));
}

// Takes the colour types that are neither indexed nor grey. The RGB8 layout has three bytes per
// pixel, so an alpha channel or 16-bit precision in the file does not reach the picture.
Result<Picture> DecodeColor(spng_ctx* ctx, const spng_ihdr& ihdr) {
  const size_t count = size_t{ihdr.width} * ihdr.height;
  Result<std::vector<uint8_t>> rgb = DecodeAs(ctx, SPNG_FMT_RGB8, 3 * count);
  if (!rgb.ok()) return rgb.error();
  rgb->resize(3 * count);
  return Picture::RGB(ihdr.width, ihdr.height, std::move(*rgb));
}

}  // namespace

Result<Picture> DecodePNG(std::string_view file) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return Error::New("png: can't create decoder");
  // The limits must be in place before the header is read. They cover the sides; the pixel count
  // is left to CheckDecodeSize.
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  spng_set_chunk_limits(ctx.get(), kMaxChunkSize, kMaxChunkCache);
  // The library reads from the caller's bytes without copying them, so `file` must stay valid
  // until the context is gone.
  if (int rc = spng_set_png_buffer(ctx.get(), file.data(), file.size())) return PNGError(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return PNGError(rc);
  // Has to come before the switch, since the decoders allocate their buffers from these sizes.
  if (Error err = CheckDecodeSize(ihdr.width, ihdr.height)) return err;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_INDEXED: return DecodeIndexed(ctx.get(), ihdr);
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return DecodeGray(ctx.get(), ihdr);
    default: return DecodeColor(ctx.get(), ihdr);
  }
}

Result<std::string> EncodePNG(const Picture& picture, uint32_t dpi) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Error::New("png: can't create encoder");
  // Makes the library collect the file in memory, which spng_get_png_buffer relies on below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);

  spng_ihdr ihdr{};
  ihdr.width = picture.Width();
  ihdr.height = picture.Height();
  // A picture stores one byte per sample, so a file read with 1-bit indices is written back with
  // 8-bit ones.
  ihdr.bit_depth = 8;
  switch (picture.Model()) {
    case ColorModel::kGray: ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case ColorModel::kPalette: ihdr.color_type = SPNG_COLOR_TYPE_INDEXED; break;
    case ColorModel::kRGB: ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR; break;
  }
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return PNGError(rc);
  if (picture.Model() == ColorModel::kPalette) {
    spng_plte plte{};
    // Counts the black padding too, so a palette picture is written with 256 entries even if its
    // source had fewer.
    plte.n_entries = static_cast<uint32_t>(picture.Palette().size());
    for (size_t i = 0; i < picture.Palette().size(); ++i) {
      const Color& c = picture.Palette()[i];
      plte.entries[i] = {c.r, c.g, c.b, 0};
    }
    if (int rc = spng_set_plte(ctx.get(), &plte)) return PNGError(rc);
  }

  if (dpi != 0) {
    // 500 dpi become (5000000 + 127) / 254 = 19685 pixels per metre.
    spng_phys phys{PixelsPerMetre(dpi), PixelsPerMetre(dpi), 1};  // unit 1: the metre
    if (int rc = spng_set_phys(ctx.get(), &phys)) return PNGError(rc);
  }

  const auto pixels = picture.Pixels();
  // The pixels already have the layout announced in the header, rows from the top without padding,
  // so no conversion is asked for. FINALIZE also writes the closing IEND chunk.
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE)) {
    return PNGError(rc);
  }
  size_t length = 0;
  int rc = 0;
  // The buffer now belongs to this function and not to the context, hence the copy and the
  // explicit free.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
  if (!buffer) return PNGError(rc);
  std::string out(static_cast<const char*>(buffer), length);
  std::free(buffer);
  return out;
}

}  // namespace helvox::images::codec
