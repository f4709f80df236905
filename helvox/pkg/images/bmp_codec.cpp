// BMP of our own: uncompressed 8-bit palette, 24-bit and 32-bit pictures
// (BITMAPINFOHEADER and its later versions), rows bottom-up or top-down.
// Compressed (RLE, embedded JPEG/PNG) and other bit depths are refused.
#include <cstring>
#include <limits>
#include <utility>

#include "helvox/pkg/images/codecs.hpp"
#include "helvox/pkg/images/images.hpp"

namespace helvox::images::codec {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr uint32_t kCompressionNone = 0;       // BI_RGB
constexpr uint32_t kCompressionBitfields = 3;  // BI_BITFIELDS

// Reads a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters. Does no bounds check: the caller must know that 4 bytes exist from `at` on. The bytes
// are widened before the shift because 0x80 or more shifted by 24 does not fit an int.
uint32_t U32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + at;
  return uint16_t(p[0] | p[1] << 8);
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

// Bytes of one row in the file, rounded up to a multiple of 4: 5 pixels of 24 bits are 120 bits,
// (120 + 31) / 32 = 4 words, so 16 bytes for 15 of pixels. In 64 bits the product cannot overflow
// for the 32-bit widths passed here.
uint64_t RowStride(uint64_t width, unsigned bitsPerPixel) {
  return (width * bitsPerPixel + 31) / 32 * 4;
}

// BITMAPINFOHEADER, its two extensions with channel masks, V4 and V5.
bool KnownInfoSize(uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

struct Header {
  uint32_t pixelOffset = 0;
  uint32_t infoSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool topDown = false;
  unsigned bitsPerPixel = 0;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
};

Result<Header> ReadHeader(std::string_view file) {
  // 54 bytes cover every fixed offset read below, as the accepted header versions all begin with
  // the same 40 bytes.
  if (file.size() < kFileHeaderSize + kInfoHeaderSize) return Error::New("bmp: file too short");
  if (file[0] != 'B' || file[1] != 'M') return Error::New("bmp: not a BMP file");
  Header h;
  h.pixelOffset = U32(file, 10);
  h.infoSize = U32(file, 14);
  if (!KnownInfoSize(h.infoSize)) return Errorf("bmp: unsupported header size %d", h.infoSize);
  const auto width = int32_t(U32(file, 18));
  const auto height = int32_t(U32(file, 22));
  if (U16(file, 26) != 1) return Error::New("bmp: invalid plane count");
  h.bitsPerPixel = U16(file, 28);
  h.compression = U32(file, 30);
  h.colorsUsed = U32(file, 46);
  if (width < 0) return Error::New("bmp: negative width");
  h.topDown = height < 0;
  // Widened before negating: -2147483648 has no positive counterpart in 32 bits.
  const int64_t rows = height < 0 ? -int64_t{height} : int64_t{height};
  // Comes before ReadRows allocates its output from these two fields.
  if (Error err = CheckDecodeSize(uint64_t(width), uint64_t(rows))) return err;
  h.width = uint32_t(width);
  h.height = uint32_t(rows);
  return h;
}

// 32-bit files may describe their channels with masks; only the usual
// X8R8G8B8 layout is taken.
Error CheckFormat(std::string_view file, const Header& h) {
  if (h.bitsPerPixel != 8 && h.bitsPerPixel != 24 && h.bitsPerPixel != 32) {
    return Errorf("bmp: unsupported bit depth %d", h.bitsPerPixel);
  }
  if (h.compression == kCompressionNone) return {};
  if (h.compression != kCompressionBitfields || h.bitsPerPixel != 32) {
    return Errorf("bmp: unsupported compression %d", h.compression);
  }
  // The masks sit at byte 54 either way: right after a 40-byte header, or as the first fields past
  // the 40 bytes of a longer one.
  const size_t masks = kFileHeaderSize + kInfoHeaderSize;
  if (file.size() < masks + 12) return Error::New("bmp: file too short");
  if (U32(file, masks) != 0xFF0000 || U32(file, masks + 4) != 0xFF00 ||
      U32(file, masks + 8) != 0xFF) {
    return Error::New("bmp: unsupported channel masks");
  }
  return {};
}

Result<std::vector<Color>> ReadPalette(std::string_view file, const Header& h) {
  const uint32_t count = h.colorsUsed == 0 ? 256 : h.colorsUsed;
  if (count > 256) return Errorf("bmp: palette of %d colours", count);
  const size_t at = kFileHeaderSize + h.infoSize;
  // The size is compared first, because file.size() - at would wrap around if the header ran past
  // the end. Dividing by 4 counts whole entries: 1023 bytes left give 255, too few for a palette
  // of 256.
  if (file.size() < at || (file.size() - at) / 4 < count) {
    return Error::New("bmp: palette past the end of the file");
  }
  std::vector<Color> palette(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + at + 4 * i;
    palette[i] = {p[2], p[1], p[0]};
  }
  return palette;
}

// Copies the rows into top-down order, R, G, B for colour pictures.
std::vector<uint8_t> ReadRows(std::string_view file, const Header& h) {
  // Nothing is checked here: DecodeBMP has already made sure that `height` rows of this stride lie
  // in the file from pixelOffset on.
  const size_t stride = RowStride(h.width, h.bitsPerPixel);
  const size_t fileBytes = h.bitsPerPixel / 8;
  const size_t outBytes = h.bitsPerPixel == 8 ? 1 : 3;
  std::vector<uint8_t> out(size_t{h.width} * h.height * outBytes);
  const auto* base = reinterpret_cast<const uint8_t*>(file.data()) + h.pixelOffset;
  for (size_t y = 0; y < h.height; ++y) {
    // In a bottom-up file of 3 rows, output row 0 comes from file row 2. Only the source steps by
    // the padded stride; the output is packed.
    const uint8_t* row = base + (h.topDown ? y : h.height - 1 - y) * stride;
    uint8_t* dst = out.data() + y * h.width * outBytes;
    if (outBytes == 1) {
      std::memcpy(dst, row, h.width);
      continue;
    }
    for (size_t x = 0; x < h.width; ++x) {
      const uint8_t* px = row + x * fileBytes;  // B, G, R[, X]
      dst[3 * x] = px[2];
      dst[3 * x + 1] = px[1];
      dst[3 * x + 2] = px[0];
    }
  }
  return out;
}

}  // namespace

Result<Picture> DecodeBMP(std::string_view file) {
  Result<Header> header = ReadHeader(file);
  if (!header.ok()) return header.error();
  const Header& h = *header;
  if (Error err = CheckFormat(file, h)) return err;
  const uint64_t stride = RowStride(h.width, h.bitsPerPixel);
  // Dividing keeps stride * height out of the test. Padding counts for the last row too: an 8-bit
  // picture of 5 x 3 has stride 8, so 23 bytes hold 2 rows and are refused, while 24 pass.
  if (h.pixelOffset > file.size() || (file.size() - h.pixelOffset) / stride < h.height) {
    return Error::New("bmp: pixel data past the end of the file");
  }
  if (h.bitsPerPixel != 8) return Picture::RGB(h.width, h.height, ReadRows(file, h));
  Result<std::vector<Color>> palette = ReadPalette(file, h);
  if (!palette.ok()) return palette.error();
  return Picture::Paletted(h.width, h.height, ReadRows(file, h), std::move(*palette));
}

// Grey and palette pictures are written with 8 bits and a 256-colour palette
// (a grey ramp for grey pictures), colour pictures with 24 bits.
Result<std::string> EncodeBMP(const Picture& picture, uint32_t dpi) {
  const bool indexed = picture.Model() != ColorModel::kRGB;
  const unsigned bits = indexed ? 8 : 24;
  const uint64_t stride = RowStride(picture.Width(), bits);
  const uint64_t paletteBytes = indexed ? 4 * 256 : 0;
  // A grey 5 x 3 picture gets offset 14 + 40 + 1024 = 1078 and, with stride 8, a file of 1102
  // bytes.
  const uint64_t offset = kFileHeaderSize + kInfoHeaderSize + paletteBytes;
  const uint64_t fileSize = offset + stride * picture.Height();
  // The file size field has 32 bits, and width and height are read back as signed, so larger
  // values would return as negative ones.
  if (fileSize > std::numeric_limits<uint32_t>::max() ||
      picture.Width() > uint32_t(std::numeric_limits<int32_t>::max()) ||
      picture.Height() > uint32_t(std::numeric_limits<int32_t>::max())) {
    return Errorf("%w: too large for a BMP file", ErrImageTooLarge);
  }

  std::string out;
  out.reserve(size_t(fileSize));
  out += "BM";
  Put32(out, uint32_t(fileSize));
  Put32(out, 0);
  Put32(out, uint32_t(offset));
  Put32(out, kInfoHeaderSize);
  Put32(out, picture.Width());
  Put32(out, picture.Height());  // positive: bottom-up rows
  Put16(out, 1);
  Put16(out, uint16_t(bits));
  Put32(out, kCompressionNone);
  Put32(out, uint32_t(stride * picture.Height()));
  Put32(out, PixelsPerMetre(dpi));  // horizontal resolution, 0: not given
  Put32(out, PixelsPerMetre(dpi));  // vertical resolution
  Put32(out, indexed ? 256 : 0);
  Put32(out, 0);
  // Colour pictures skip the loop and have no palette; their pixels start at byte 54.
  for (size_t i = 0; indexed && i < 256; ++i) {
    const Color c = picture.Model() == ColorModel::kGray ? Color{uint8_t(i), uint8_t(i), uint8_t(i)}
                                                         : picture.Palette()[i];
    out.push_back(char(c.b));
    out.push_back(char(c.g));
    out.push_back(char(c.r));
    out.push_back(0);
  }

  const auto pixels = picture.Pixels();
  const size_t rowBytes = picture.Stride();
  // Counts on Stride() not exceeding the padded row, else the subtraction wraps: 15 bytes of RGB
  // get 1 byte of padding in a stride of 16.
  const std::string padding(size_t(stride) - rowBytes, '\0');
  // Last row first, matching the positive height written above. Testing before the decrement lets
  // the unsigned y reach 0 and stop.
  for (size_t y = picture.Height(); y-- > 0;) {
    const uint8_t* row = pixels.data() + y * rowBytes;
    if (indexed) {
      out.append(reinterpret_cast<const char*>(row), rowBytes);
    } else {
      for (size_t x = 0; x < picture.Width(); ++x) {
        out.push_back(char(row[3 * x + 2]));
        out.push_back(char(row[3 * x + 1]));
        out.push_back(char(row[3 * x]));
      }
    }
    out += padding;
  }
  return out;
}

}  // namespace helvox::images::codec
