// Conversion of fingerprint images between the forms an `Image` record
// carries: raw 8-bit grey pixels, PNG, BMP and JPEG.
//
//   Decode   record -> picture (raw records are wrapped, not copied)
//   Encode   picture -> new record of a chosen format
//   Convert  record -> record of a chosen format (the same record when it
//            already has that format)
//
// Encoded records get size = width × height (the pixel count, whatever the
// length of `data`), bpp 8 and res 500. Nothing here logs.
#pragma once

#include <cstdint>
#include <memory>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/images/picture.hpp"

namespace helvox::images {

inline const Error ErrImageNull = Error::New("image can't be null");
inline const Error ErrFormatNotSupported = Error::New("image format not suported");

// Causes inside "can't decode %s image: %w" / "can't encode %s image: %w".
inline const Error ErrImageEmpty = Error::New("image width and height must not be 0");
inline const Error ErrRawDataShort = Error::New("raw image data is shorter than width x height");
inline const Error ErrImageTooLarge = Error::New("image exceeds the size limit");

// Decoders of files refuse, before allocating anything for the pixels, a
// header that announces more than this many pixels (4096 × 4096) or a side
// longer than kMaxSide.
inline constexpr uint64_t kMaxPixels = uint64_t{4096} * 4096;
inline constexpr uint32_t kMaxSide = 65535;

inline constexpr uint32_t kDefaultResolution = 500;  // dpi of every encoded record
inline constexpr int kJPEGQuality = 75;

// Decodes `image` (null: ErrImageNull). A raw picture refers to image->data
// itself: keep the record alive and unchanged while the picture is used.
Result<Picture> Decode(const model::Image* image);
inline Result<Picture> Decode(const model::Ref<model::Image>& image) {
  return Decode(image ? &*image : nullptr);
}

// A new record of `format` holding `picture`.
Result<model::Image> Encode(const Picture& picture, model::ImageFormat format);
// The same with `resolution` (dots per inch) as the record's res, also
// written into PNG (pHYs), BMP (pixels per metre) and JPEG (JFIF density)
// files, so that the file keeps the scanner's resolution.
Result<model::Image> Encode(const Picture& picture, model::ImageFormat format,
                            uint32_t resolution);

// What Convert hands back: the caller's own record when it already had the
// wanted format (it must then outlive this handle), otherwise a new record
// owned by the handle.
class ConvertedImage {
 public:
  static ConvertedImage Same(const model::Image& source) { return ConvertedImage(&source, {}); }
  static ConvertedImage New(model::Image image);

  const model::Image& operator*() const { return *image_; }
  const model::Image* operator->() const { return image_; }
  const model::Image* get() const { return image_; }
  // True when this is the caller's record itself.
  bool IsSource() const { return owned_ == nullptr; }
  // The record as a value: moved out of the handle when it owns it, copied
  // when it is the caller's.
  model::Image Take() &&;

 private:
  ConvertedImage(const model::Image* image, std::unique_ptr<model::Image> owned)
      : image_(image), owned_(std::move(owned)) {}
  const model::Image* image_;
  std::unique_ptr<model::Image> owned_;
};

Result<ConvertedImage> Convert(const model::Image* image, model::ImageFormat format);
inline Result<ConvertedImage> Convert(const model::Ref<model::Image>& image,
                                      model::ImageFormat format) {
  return Convert(image ? &*image : nullptr, format);
}

}  // namespace helvox::images
