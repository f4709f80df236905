/*
 * Builds pictures over pixel buffers and converts them to grey or RGB bytes. The factories check
 * the buffer length with SizeMatches, then either put the buffer behind a shared pointer or, in
 * GrayView, just point at it. At, ToGray and ToRGB read through the same raw pointer in both
 * cases, so they need not know who owns the pixels.
 */
#include "helvox/pkg/images/picture.hpp"

#include <utility>

namespace helvox::images {
namespace {

const Error ErrPixelCount = Error::New("pixel buffer does not match the picture size");

// Owned buffers must match exactly, views may be longer. A 3 x 2 RGB picture needs 3 * 2 * 3 = 18
// bytes.
bool SizeMatches(uint32_t width, uint32_t height, size_t bytesPerPixel, size_t have, bool exact) {
  const uint64_t need = uint64_t{width} * height * bytesPerPixel;
  return exact ? have == need : have >= need;
}

std::shared_ptr<const std::vector<uint8_t>> Share(std::vector<uint8_t> pixels) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
}

}  // namespace

uint8_t Luma(Color c) {
  // 16-bit channels (v * 0x101); the weights sum to 1 << 16.
  const uint32_t r = c.r * 0x101u, g = c.g * 0x101u, b = c.b * 0x101u;
  // The shift by 24 removes the 16 bits of the weights and reduces 16-bit levels to 8. The added
  // half rounds the first part; the rest is cut off: pure red gives 1284191093 >> 24 = 76, white
  // gives 255.
  const uint64_t y = (19595ull * r + 38470ull * g + 7471ull * b + (1ull << 15)) >> 24;
  return static_cast<uint8_t>(y);
}

Picture::Picture(ColorModel model, uint32_t width, uint32_t height,
                 std::shared_ptr<const std::vector<uint8_t>> store, const uint8_t* pixels)
    : model_(model), width_(width), height_(height), store_(std::move(store)), pixels_(pixels) {}

Result<Picture> Picture::Gray(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  if (!SizeMatches(width, height, 1, pixels.size(), true)) return ErrPixelCount;
  auto store = Share(std::move(pixels));
  // Taken before `store` is moved into the picture. Moving or copying the shared pointer leaves
  // the vector where it is, so this address holds as long as some copy of the picture lives.
  const uint8_t* data = store->data();
  return Picture(ColorModel::kGray, width, height, std::move(store), data);
}

Result<Picture> Picture::GrayView(uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels) {
  if (!SizeMatches(width, height, 1, pixels.size(), false)) return ErrPixelCount;
  // The null store is what marks the pixels as borrowed.
  return Picture(ColorModel::kGray, width, height, nullptr, pixels.data());
}

Result<Picture> Picture::RGB(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  if (!SizeMatches(width, height, 3, pixels.size(), true)) return ErrPixelCount;
  auto store = Share(std::move(pixels));
  const uint8_t* data = store->data();
  return Picture(ColorModel::kRGB, width, height, std::move(store), data);
}

Result<Picture> Picture::Paletted(uint32_t width, uint32_t height, std::vector<uint8_t> indices,
                                  std::vector<Color> palette) {
  if (!SizeMatches(width, height, 1, indices.size(), true)) return ErrPixelCount;
  if (palette.size() > kPaletteSize) return Error::New("palette holds more than 256 colours");
  // An index is one byte, so with 256 entries the lookups in At, ToGray and ToRGB need no range
  // check.
  palette.resize(kPaletteSize);
  auto store = Share(std::move(indices));
  const uint8_t* data = store->data();
  Picture p(ColorModel::kPalette, width, height, std::move(store), data);
  p.palette_ = std::move(palette);
  return p;
}

// The caller must keep x < Width() and y < Height(); nothing is checked here. In an RGB picture 10
// pixels wide, (2, 1) starts at byte 1 * 30 + 2 * 3 = 36.
Color Picture::At(uint32_t x, uint32_t y) const {
  const uint8_t* px = pixels_ + size_t{y} * Stride() + size_t{x} * BytesPerPixel();
  switch (model_) {
    case ColorModel::kGray: return {px[0], px[0], px[0]};
    case ColorModel::kPalette: return palette_[px[0]];
    case ColorModel::kRGB: return {px[0], px[1], px[2]};
  }
  return {};
}

std::vector<uint8_t> Picture::ToGray() const {
  const size_t count = PixelCount();
  if (model_ == ColorModel::kGray) return {pixels_, pixels_ + count};
  std::vector<uint8_t> out(count);
  if (model_ == ColorModel::kPalette) {
    uint8_t levels[kPaletteSize];
    // Luma runs once per palette entry, not once per pixel; the pixels then just look up their
    // level.
    for (size_t i = 0; i < kPaletteSize; ++i) levels[i] = Luma(palette_[i]);
    for (size_t i = 0; i < count; ++i) out[i] = levels[pixels_[i]];
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = Luma({pixels_[3 * i], pixels_[3 * i + 1], pixels_[3 * i + 2]});
  }
  return out;
}

std::vector<uint8_t> Picture::ToRGB() const {
  const size_t count = PixelCount();
  if (model_ == ColorModel::kRGB) return {pixels_, pixels_ + 3 * count};
  std::vector<uint8_t> out(3 * count);
  for (size_t i = 0; i < count; ++i) {
    const Color c = model_ == ColorModel::kGray ? Color{pixels_[i], pixels_[i], pixels_[i]}
                                                : palette_[pixels_[i]];
    out[3 * i] = c.r;
    out[3 * i + 1] = c.g;
    out[3 * i + 2] = c.b;
  }
  return out;
}

}  // namespace helvox::images
