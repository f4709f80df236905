// A decoded picture: pixels in memory with their colour model.
//
// Pixels are stored row by row from the top, Stride() bytes per row and no
// padding: one byte per pixel for grey and palette pictures (a palette index),
// three (R, G, B) for colour pictures. The bounds' origin is always (0, 0).
//
// A picture either owns its pixels (copies share them; they are never
// changed) or borrows them from someone else's buffer (GrayView), which must
// then outlive the picture and stay unchanged while it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::images {

enum class ColorModel { kGray, kPalette, kRGB };

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Rectangle {
  uint32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// Grey level of a colour by the ITU-R BT.601 luma weights 0.299, 0.587,
// 0.114, computed on 16-bit channels and rounded as the usual image libraries do.
uint8_t Luma(Color c);

class Picture {
 public:
  static constexpr size_t kPaletteSize = 256;

  Picture() = default;  // an empty grey picture

  // An 8-bit grey picture owning `pixels` (exactly width × height bytes).
  static Result<Picture> Gray(uint32_t width, uint32_t height, std::vector<uint8_t> pixels);
  // An 8-bit grey picture over `pixels` (at least width × height bytes, the
  // first ones used) without copying them.
  static Result<Picture> GrayView(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);
  // A colour picture owning `pixels` (R, G, B per pixel).
  static Result<Picture> RGB(uint32_t width, uint32_t height, std::vector<uint8_t> pixels);
  // A palette picture owning its indices; the palette (at most 256 colours)
  // is padded with black to 256 entries so every index has a colour.
  static Result<Picture> Paletted(uint32_t width, uint32_t height, std::vector<uint8_t> indices,
                                  std::vector<Color> palette);

  ColorModel Model() const { return model_; }
  Rectangle Bounds() const { return {0, 0, width_, height_}; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint64_t PixelCount() const { return uint64_t{width_} * height_; }
  bool Empty() const { return PixelCount() == 0; }
  size_t BytesPerPixel() const { return model_ == ColorModel::kRGB ? 3 : 1; }
  size_t Stride() const { return size_t{width_} * BytesPerPixel(); }
  // All pixel bytes, Stride() × Height() of them.
  std::span<const uint8_t> Pixels() const { return {pixels_, Stride() * height_}; }
  // 256 colours for palette pictures, empty otherwise.
  const std::vector<Color>& Palette() const { return palette_; }
  // True when the pixels live in a buffer the picture does not own.
  bool Borrowed() const { return pixels_ != nullptr && store_ == nullptr; }

  Color At(uint32_t x, uint32_t y) const;
  // The picture drawn into a new 8-bit grey image: width × height bytes.
  std::vector<uint8_t> ToGray() const;
  // The picture as R, G, B bytes: width × height × 3 bytes.
  std::vector<uint8_t> ToRGB() const;

 private:
  Picture(ColorModel model, uint32_t width, uint32_t height,
          std::shared_ptr<const std::vector<uint8_t>> store, const uint8_t* pixels);

  ColorModel model_ = ColorModel::kGray;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> store_;  // null when borrowed or empty
  const uint8_t* pixels_ = nullptr;
  std::vector<Color> palette_;
};

}  // namespace helvox::images
