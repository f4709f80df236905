// JPEG through libjpeg-turbo's TurboJPEG interface.
#include <turbojpeg.h>

#include <memory>
#include <utility>

#include "helvox/pkg/images/codecs.hpp"
#include "helvox/pkg/images/images.hpp"

namespace helvox::images::codec {
namespace {

struct HandleFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

Error JPEGError(tjhandle handle) { return Errorf("jpeg: %s", tjGetErrorStr2(handle)); }

// A truncated or damaged stream is an error, not a picture padded with grey,
// and a progressive stream may not have an unbounded number of scans.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// Sets the density of the JFIF header that the encoder writes first after
// the start of image: units 1 (dots per inch), then X and Y, big-endian.
void SetDensity(std::string& file, uint32_t dpi) {
  static constexpr std::string_view kJFIF("\xFF\xD8\xFF\xE0\0\0JFIF\0", 11);
  if (dpi == 0 || dpi > 0xFFFF || file.size() < 18) return;
  if (file.compare(0, 4, kJFIF.substr(0, 4)) != 0 || file.compare(6, 5, kJFIF.substr(6)) != 0) {
    return;
  }
  file[13] = 1;
  for (size_t at : {size_t{14}, size_t{16}}) {
    file[at] = static_cast<char>(dpi >> 8);
    file[at + 1] = static_cast<char>(dpi & 0xFF);
  }
}

}  // namespace

Result<Picture> DecodeJPEG(std::string_view file) {
  Handle handle(tjInitDecompress());
  if (!handle) return Error::New("jpeg: can't create decoder");
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, file.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return JPEGError(handle.get());
  }
  // A stream cut before its frame header reads as tables only, without a size.
  if (width <= 0 || height <= 0) return Error::New("jpeg: no frame header");
  if (Error err = CheckDecodeSize(uint64_t(width), uint64_t(height))) return err;
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    return Error::New("jpeg: CMYK images are not supported");
  }

  const bool gray = colorspace == TJCS_GRAY;
  const int format = gray ? TJPF_GRAY : TJPF_RGB;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(tjPixelSize[format]));
  if (tjDecompress2(handle.get(), data, file.size(), pixels.data(), width, 0, height, format,
                    kDecodeFlags) != 0) {
    return JPEGError(handle.get());
  }
  const auto w = uint32_t(width), h = uint32_t(height);
  return gray ? Picture::Gray(w, h, std::move(pixels)) : Picture::RGB(w, h, std::move(pixels));
}

Result<std::string> EncodeJPEG(const Picture& picture, int quality, uint32_t dpi) {
  if (picture.Width() > kMaxSide || picture.Height() > kMaxSide) {
    return Errorf("%w: JPEG sides are at most %d pixels", ErrImageTooLarge, kMaxSide);
  }
  Handle handle(tjInitCompress());
  if (!handle) return Error::New("jpeg: can't create encoder");

  std::vector<uint8_t> converted;
  const uint8_t* source = picture.Pixels().data();
  int format = TJPF_GRAY, subsampling = TJSAMP_GRAY;
  if (picture.Model() != ColorModel::kGray) {
    if (picture.Model() == ColorModel::kPalette) {
      converted = picture.ToRGB();
      source = converted.data();
    }
    format = TJPF_RGB;
    subsampling = TJSAMP_420;
  }

  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  const int rc = tjCompress2(handle.get(), source, int(picture.Width()), 0, int(picture.Height()),
                             format, &buffer, &length, subsampling, quality, 0);
  std::unique_ptr<unsigned char, BufferFree> owned(buffer);
  if (rc != 0) return JPEGError(handle.get());
  std::string file(reinterpret_cast<const char*>(buffer), length);
  SetDensity(file, dpi);
  return file;
}

}  // namespace helvox::images::codec
