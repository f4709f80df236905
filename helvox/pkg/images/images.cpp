/*
 * Turns fingerprint image records into pictures and back, choosing the codec by the record's
 * format field. Decode goes through DecodeAs to WrapRaw or a file decoder and names the format
 * when that fails. Both Encode overloads meet in EncodeWith, which refuses unknown formats, lets
 * EncodeData produce the bytes and fills in the record. Convert chains the two directions unless
 * the record already has the wanted format.
 */
#include "helvox/pkg/images/images.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "helvox/model/json.hpp"
#include "helvox/pkg/images/codecs.hpp"

namespace helvox::images {
namespace {

Result<Picture> WrapRaw(const model::Image& image) {
  if (image.width == 0 || image.height == 0) return ErrImageEmpty;
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and let an empty buffer
  // pass.
  const uint64_t need = uint64_t{image.width} * image.height;
  if (image.data.size() < need) {
    return Errorf("%w: %d bytes for %dx%d pixels", ErrRawDataShort, image.data.size(), image.width,
                  image.height);
  }
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data.data()),
                                 image.data.size());
  return Picture::GrayView(image.width, image.height, bytes);
}

// The record's width and height matter for raw data alone; the file decoders take the size from
// the file itself.
Result<Picture> DecodeAs(const model::Image& image) {
  const std::string_view file(image.data);
  switch (image.format) {
    case model::IMAGE_FORMAT_RAW: return WrapRaw(image);
    case model::IMAGE_FORMAT_PNG: return codec::DecodePNG(file);
    case model::IMAGE_FORMAT_BMP: return codec::DecodeBMP(file);
    case model::IMAGE_FORMAT_JPEG: return codec::DecodeJPEG(file);
    default: return ErrFormatNotSupported;
  }
}

bool CanEncode(model::ImageFormat format) {
  switch (format) {
    case model::IMAGE_FORMAT_RAW:
    case model::IMAGE_FORMAT_PNG:
    case model::IMAGE_FORMAT_BMP:
    case model::IMAGE_FORMAT_JPEG: return true;
    default: return false;
  }
}

Result<std::string> EncodeData(const Picture& picture, model::ImageFormat format, uint32_t dpi) {
  if (picture.Empty()) return ErrImageEmpty;
  // The record's size field has 32 bits, so a larger count would be cut by the cast in EncodeWith.
  if (picture.PixelCount() > std::numeric_limits<uint32_t>::max()) return ErrImageTooLarge;
  switch (format) {
    case model::IMAGE_FORMAT_PNG: return codec::EncodePNG(picture, dpi);
    case model::IMAGE_FORMAT_BMP: return codec::EncodeBMP(picture, dpi);
    case model::IMAGE_FORMAT_JPEG: return codec::EncodeJPEG(picture, kJPEGQuality, dpi);
    // Raw output: CanEncode has already turned other formats away. Colours are reduced to grey,
    // and dpi is dropped because bare pixels have no header to hold it.
    default: {
      std::vector<uint8_t> grey = picture.ToGray();
      return std::string(grey.begin(), grey.end());
    }
  }
}

// `res` goes into the record and `file_dpi` into the file; they differ for the Encode overload
// without a resolution, which records 500 but writes no density.
Result<model::Image> EncodeWith(const Picture& picture, model::ImageFormat format, uint32_t res,
                                uint32_t file_dpi) {
  if (!CanEncode(format)) return ErrFormatNotSupported;
  Result<std::string> data = EncodeData(picture, format, file_dpi);
  if (!data.ok()) {
    return Errorf("can't encode %s image: %w", model::ToString(format), data.error());
  }
  model::Image image;
  image.format = format;
  image.data = std::move(data).value();
  image.width = picture.Bounds().max_x;
  image.height = picture.Bounds().max_y;
  image.size = static_cast<uint32_t>(picture.PixelCount());
  image.bpp = 8;
  image.res = res;
  return image;
}

}  // namespace

namespace codec {
Error CheckDecodeSize(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return ErrImageEmpty;
  // The sides are tested first, so the product of two values up to 65535 can't overflow. 65535 x
  // 256 = 16776960 passes, 65535 x 257 = 16842495 exceeds 16777216 and is refused.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return Errorf("%w: %dx%d pixels, at most %d allowed", ErrImageTooLarge, width, height,
                  kMaxPixels);
  }
  return {};
}
}  // namespace codec

Result<Picture> Decode(const model::Image* image) {
  if (!image) return ErrImageNull;
  Result<Picture> picture = DecodeAs(*image);
  // An unsupported format is handed on as it is; other causes stay reachable through %w.
  if (!picture.ok() && !Is(picture.error(), ErrFormatNotSupported)) {
    return Errorf("can't decode %s image: %w", model::ToString(image->format), picture.error());
  }
  return picture;
}

Result<model::Image> Encode(const Picture& picture, model::ImageFormat format) {
  return EncodeWith(picture, format, kDefaultResolution, /*dpi in file=*/0);
}

Result<model::Image> Encode(const Picture& picture, model::ImageFormat format,
                            uint32_t resolution) {
  return EncodeWith(picture, format, resolution, resolution);
}

ConvertedImage ConvertedImage::New(model::Image image) {
  auto owned = std::make_unique<model::Image>(std::move(image));
  // The address is read before `owned` is moved, as the order in which arguments are evaluated is
  // not fixed. The record lives on the heap, so the pointer stays valid when the handle itself
  // moves.
  const model::Image* ptr = owned.get();
  return ConvertedImage(ptr, std::move(owned));
}

model::Image ConvertedImage::Take() && {
  if (owned_) return std::move(*owned_);
  return *image_;
}

Result<ConvertedImage> Convert(const model::Image* image, model::ImageFormat format) {
  // A match returns without decoding, so the data is not checked here. Null and INVALID fall
  // through to Decode, which reports them.
  if (image && image->format != model::IMAGE_FORMAT_INVALID && image->format == format) {
    return ConvertedImage::Same(*image);
  }
  Result<Picture> picture = Decode(image);
  if (!picture.ok()) return picture.error();
  Result<model::Image> encoded = Encode(*picture, format);
  if (!encoded.ok()) return encoded.error();
  return ConvertedImage::New(std::move(encoded).value());
}

}  // namespace helvox::images
