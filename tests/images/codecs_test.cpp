// Decoding of the file formats: their variants, damaged files and headers
// that announce more pixels than we accept.
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "helvox/model/json.hpp"
#include "helvox/pkg/images/images.hpp"

namespace helvox::images {
namespace {

using fixtures::BMPSpec;
using fixtures::Gradient;
using fixtures::MakeBMP;
using fixtures::Record;
using model::Image;
using model::ImageFormat;

// After a failed decode the empty result makes the caller's comparison fail as well, without
// touching a picture that is not there.
std::vector<uint8_t> GreyOf(const Image& img) {
  Result<Picture> picture = Decode(&img);
  EXPECT_TRUE(picture.ok()) << picture.error().Message();
  return picture.ok() ? picture->ToGray() : std::vector<uint8_t>{};
}

// Entry i is the grey level i, so with this palette the index bytes of a bitmap are also its
// expected grey levels.
std::vector<Color> GreyRamp() {
  std::vector<Color> ramp;
  for (int i = 0; i < 256; ++i) ramp.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
  return ramp;
}

// B, G, R[, X] samples of colour pixels.
std::vector<uint8_t> FileOrder(const std::vector<uint8_t>& rgb, size_t bytesPerPixel) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    out.insert(out.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
    // The fourth byte is filler that must not influence the result. The pixel 10, 20, 30 becomes
    // 30, 20, 10, 0xAA here, while its expected grey is still computed from 10, 20, 30.
    if (bytesPerPixel == 4) out.push_back(0xAA);
  }
  return out;
}

// Uses the library's own Luma, so tests built on it check which samples reach which pixel, not the
// weights. ColourWithAlphaKeepsItsColours compares with fixed numbers instead.
std::vector<uint8_t> LumaOf(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    out.push_back(Luma({rgb[i], rgb[i + 1], rgb[i + 2]}));
  return out;
}

TEST(BMP, DecodesUncompressedVariants) {
  constexpr int32_t kW = 5, kH = 3;  // rows of 5, 15 and 20 bytes: padded to 8, 16, 20
  const std::vector<uint8_t> grey = Gradient(kW, kH);
  const std::vector<uint8_t> rgb = Gradient(kW, kH, 3);
  struct Case {
    const char* name;
    // Filled by position: width, height, bits per pixel, header size, compression, number of
    // palette colours, channel masks, palette and samples. A negative height marks a top-down
    // file.
    BMPSpec spec;
    // One grey level per pixel from the top row down. The top-down cases share samples and
    // expectation with their bottom-up twins, so the order of rows in the file must not show in
    // the picture.
    std::vector<uint8_t> expected;
  } cases[] = {
      {"8-bit grey palette", {kW, kH, 8, 40, 0, 0, {}, GreyRamp(), grey}, grey},
      {"8-bit top-down", {kW, -kH, 8, 40, 0, 0, {}, GreyRamp(), grey}, grey},
      {"8-bit short palette",
       {kW,
        kH,
        8,
        40,
        0,
        2,
        {},
        {{0, 0, 0}, {255, 255, 255}},
        {0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0}},
       {0, 255, 255, 0, 255, 255, 0, 0, 255, 0, 255, 255, 255, 255, 0}},
      {"24-bit", {kW, kH, 24, 40, 0, 0, {}, {}, FileOrder(rgb, 3)}, LumaOf(rgb)},
      {"24-bit top-down", {kW, -kH, 24, 40, 0, 0, {}, {}, FileOrder(rgb, 3)}, LumaOf(rgb)},
      {"32-bit", {kW, kH, 32, 40, 0, 0, {}, {}, FileOrder(rgb, 4)}, LumaOf(rgb)},
      {"32-bit bitfields",
       {kW, kH, 32, 40, 3, 0, {0xFF0000, 0xFF00, 0xFF}, {}, FileOrder(rgb, 4)},
       LumaOf(rgb)},
      {"32-bit V5 header",
       {kW, kH, 32, 124, 3, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, FileOrder(rgb, 4)},
       LumaOf(rgb)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Image bmp = Record(model::IMAGE_FORMAT_BMP, MakeBMP(tc.spec));
    EXPECT_EQ(GreyOf(bmp), tc.expected);
  }
}

TEST(BMP, RefusesWhatItDoesNotDecode) {
  // 64 bytes are enough for 4 x 4 pixels even at 32 bits, so these files are refused for what
  // their headers say and not for missing pixels.
  const std::vector<uint8_t> some(64, 1);
  struct Case {
    const char* name;
    BMPSpec spec;
    // The text after the common prefix, compared in full. Where a header has two unsupported
    // values, the order of the decoder's checks shows: the RLE4 case expects the bit depth to be
    // named, not the compression.
    const char* cause;
  } cases[] = {
      {"RLE8", {4, 4, 8, 40, 1, 0, {}, GreyRamp(), some}, "bmp: unsupported compression 1"},
      {"RLE4", {4, 4, 4, 40, 2, 0, {}, GreyRamp(), some}, "bmp: unsupported bit depth 4"},
      {"embedded JPEG", {4, 4, 24, 40, 4, 0, {}, {}, some}, "bmp: unsupported compression 4"},
      {"16-bit", {4, 4, 16, 40, 0, 0, {}, {}, some}, "bmp: unsupported bit depth 16"},
      {"1-bit",
       {4, 4, 1, 40, 0, 0, {}, {{0, 0, 0}, {9, 9, 9}}, some},
       "bmp: unsupported bit depth 1"},
      {"bitfields on 24-bit",
       {4, 4, 24, 40, 3, 0, {0xFF0000, 0xFF00, 0xFF}, {}, some},
       "bmp: unsupported compression 3"},
      {"unusual masks",
       {4, 4, 32, 40, 3, 0, {0xFF, 0xFF00, 0xFF0000}, {}, some},
       "bmp: unsupported channel masks"},
      {"OS/2 header", {4, 4, 24, 12, 0, 0, {}, {}, some}, "bmp: unsupported header size 12"},
      {"negative width", {-4, 4, 24, 40, 0, 0, {}, {}, some}, "bmp: negative width"},
      {"zero height", {4, 0, 24, 40, 0, 0, {}, {}, some}, "image width and height must not be 0"},
      {"palette over 256",
       {4, 4, 8, 40, 0, 300, {}, GreyRamp(), some},
       "bmp: palette of 300 colours"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Image bmp = Record(model::IMAGE_FORMAT_BMP, MakeBMP(tc.spec));
    Result<Picture> picture = Decode(&bmp);
    ASSERT_FALSE(picture.ok());
    EXPECT_EQ(picture.error().Message(),
              std::string("can't decode IMAGE_FORMAT_BMP image: ") + tc.cause);
  }
}

// A PNG of every grey depth decodes to grey levels spread over 0..255.
TEST(PNG, GreyDepthsScaleToEightBits) {
  struct Case {
    uint8_t colorType, depth;
    // Samples under 8 bits are packed from the highest bit down. 0b00011011 holds 0, 1, 2, 3,
    // which times 85 gives 0, 85, 170, 255; 0x0F, 0x58 holds 0, 15, 5, 8, which times 17 gives 0,
    // 255, 85, 136. Of 16-bit samples the high byte remains, and an alpha sample is dropped.
    std::vector<uint8_t> samples;  // one row of four pixels
    std::vector<uint8_t> expected;
  } cases[] = {
      {SPNG_COLOR_TYPE_GRAYSCALE, 1, {0b10100000}, {255, 0, 255, 0}},
      {SPNG_COLOR_TYPE_GRAYSCALE, 2, {0b00011011}, {0, 85, 170, 255}},
      {SPNG_COLOR_TYPE_GRAYSCALE, 4, {0x0F, 0x58}, {0, 255, 85, 136}},
      {SPNG_COLOR_TYPE_GRAYSCALE,
       16,
       {0, 0, 0x12, 0x34, 0x80, 0xFF, 0xFF, 0xFF},
       {0, 0x12, 0x80, 0xFF}},
      {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {10, 0, 20, 255, 30, 128, 40, 7}, {10, 20, 30, 40}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << int(tc.colorType) << "/" << int(tc.depth));
    const Image png = Record(model::IMAGE_FORMAT_PNG,
                             fixtures::MakePNG(4, 1, tc.colorType, tc.depth, tc.samples));
    Result<Picture> picture = Decode(&png);
    ASSERT_TRUE(picture.ok()) << picture.error().Message();
    // Grey with alpha must come out as a plain grey picture too, not as colour.
    EXPECT_EQ(picture->Model(), ColorModel::kGray);
    EXPECT_EQ(picture->ToGray(), tc.expected);
  }
}

TEST(PNG, InterlacedPicturesComeOutInRowOrder) {
  // Neither side is a multiple of 8, so the 8 x 8 pattern of the interlace passes is cut off at
  // the right and bottom edges.
  const std::vector<uint8_t> grey = Gradient(13, 11);
  const Image png = Record(model::IMAGE_FORMAT_PNG,
                           fixtures::MakePNG(13, 11, SPNG_COLOR_TYPE_GRAYSCALE, 8, grey, {}, true));
  // Makes sure the fixture really is interlaced; otherwise the comparison below would prove
  // nothing. The offset is 8 bytes of signature, 8 of chunk length and type, and 12 of fields that
  // precede the interlace method.
  EXPECT_EQ(png.data[28], 1) << "interlace method in IHDR";
  EXPECT_EQ(GreyOf(png), grey);
}

TEST(PNG, PackedPaletteIndicesAreUnpacked) {
  const std::vector<Color> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // Five 2-bit indices per row: 3 1 2 0 3 | 0 0 1 2 3.
  const std::vector<uint8_t> samples = {0b11011000, 0b11000000, 0b00000110, 0b11000000};
  const Image png = Record(model::IMAGE_FORMAT_PNG,
                           fixtures::MakePNG(5, 2, SPNG_COLOR_TYPE_INDEXED, 2, samples, palette));
  // The same indices unpacked by hand; each is looked up in the palette and turned to grey for the
  // expectation.
  const std::vector<uint8_t> idx = {3, 1, 2, 0, 3, 0, 0, 1, 2, 3};
  std::vector<uint8_t> expected;
  for (uint8_t i : idx) expected.push_back(Luma(palette[i]));
  EXPECT_EQ(GreyOf(png), expected);
}

TEST(PNG, ColourWithAlphaKeepsItsColours) {
  // Red, green and blue with alpha 255, 0 and 128. Alpha is ignored and not blended: the fully
  // transparent green still gives 150, the rounded 0.587 x 255.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128};
  const Image png = Record(model::IMAGE_FORMAT_PNG,
                           fixtures::MakePNG(3, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba));
  EXPECT_EQ(GreyOf(png), (std::vector<uint8_t>{76, 150, 29}));
}

TEST(JPEG, GreyStaysGreyAndCMYKIsRefused) {
  const std::vector<uint8_t> grey = Gradient(16, 8);
  const Image g = Record(model::IMAGE_FORMAT_JPEG,
                         fixtures::MakeJPEG(16, 8, TJPF_GRAY, grey, TJSAMP_GRAY, 100));
  Result<Picture> picture = Decode(&g);
  ASSERT_TRUE(picture.ok()) << picture.error().Message();
  // Only the colour model is checked, because JPEG is lossy and the grey levels need not come back
  // exactly.
  EXPECT_EQ(picture->Model(), ColorModel::kGray);

  // 256 samples are 8 x 8 pixels of four channels.
  const Image cmyk =
      Record(model::IMAGE_FORMAT_JPEG,
             fixtures::MakeJPEG(8, 8, TJPF_CMYK, std::vector<uint8_t>(256, 50), TJSAMP_444));
  Result<Picture> refused = Decode(&cmyk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "can't decode IMAGE_FORMAT_JPEG image: jpeg: CMYK images are not supported");
}

// ---- damaged files

struct Sample {
  const char* name;
  ImageFormat format;
  // The complete encoded file, which the tests cut or alter in copies.
  std::string file;
};

std::vector<Sample> Samples() {
  // A width of 24 is a multiple of 4, so the rows of both bitmaps need no padding and cutting one
  // byte off the end takes away a pixel byte.
  constexpr uint32_t kW = 24, kH = 20;
  const std::vector<uint8_t> grey = Gradient(kW, kH);
  const std::vector<uint8_t> rgb = Gradient(kW, kH, 3);
  std::vector<uint8_t> indices(kW * kH);
  // Runs 0, 3, 2, 1 and repeats, so each index stays within the four palette colours.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 7 % 4);
  return {
      {"grey PNG", model::IMAGE_FORMAT_PNG,
       fixtures::MakePNG(kW, kH, SPNG_COLOR_TYPE_GRAYSCALE, 8, grey)},
      {"palette PNG", model::IMAGE_FORMAT_PNG,
       fixtures::MakePNG(kW, kH, SPNG_COLOR_TYPE_INDEXED, 8, indices,
                         {{1, 2, 3}, {40, 50, 60}, {70, 80, 90}, {200, 210, 220}})},
      {"colour PNG", model::IMAGE_FORMAT_PNG,
       fixtures::MakePNG(kW, kH, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb)},
      {"grey BMP", model::IMAGE_FORMAT_BMP,
       MakeBMP({int32_t(kW), int32_t(kH), 8, 40, 0, 0, {}, GreyRamp(), grey})},
      {"colour BMP", model::IMAGE_FORMAT_BMP,
       MakeBMP({int32_t(kW), int32_t(kH), 24, 40, 0, 0, {}, {}, FileOrder(rgb, 3)})},
      {"grey JPEG", model::IMAGE_FORMAT_JPEG,
       fixtures::MakeJPEG(kW, kH, TJPF_GRAY, grey, TJSAMP_GRAY)},
      {"colour JPEG", model::IMAGE_FORMAT_JPEG,
       fixtures::MakeJPEG(kW, kH, TJPF_RGB, rgb, TJSAMP_420)},
  };
}

// The beginning shared by the decoder's messages, with the format under the name ToString gives
// it, as in "can't decode IMAGE_FORMAT_BMP image: ".
std::string DecodePrefix(ImageFormat format) {
  return "can't decode " + model::ToString(format) + " image: ";
}

// The base for the damage tests below: they only mean something if the untouched samples decode,
// since a bad sample would be refused with or without damage.
TEST(DamagedFiles, SamplesAreValid) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    const Image img = Record(s.format, s.file);
    Result<Picture> picture = Decode(&img);
    ASSERT_TRUE(picture.ok()) << picture.error().Message();
    EXPECT_EQ(picture->Bounds(), (Rectangle{0, 0, 24, 20}));
  }
}

TEST(DamagedFiles, TruncatedFilesAreErrors) {
  for (const Sample& s : Samples()) {
    const size_t n = s.file.size();
    // Cut points: nothing, inside the signature, inside the headers, in the
    // middle of the pixel data and one byte short of the pixels' end (for
    // PNG: the checksum of the last data chunk, before the 12-byte IEND).
    const size_t tail = s.format == model::IMAGE_FORMAT_PNG ? 13 : 1;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{20}, size_t{40}, n / 2, n - tail}) {
      SCOPED_TRACE(testing::Message() << s.name << " cut at " << cut << " of " << n);
      const Image img = Record(s.format, s.file.substr(0, cut));
      Result<Picture> picture = Decode(&img);
      ASSERT_FALSE(picture.ok());
      // A search held to position 0 is a test for the beginning of the text. The cause after the
      // prefix is left open because it depends on the format and on the cut.
      EXPECT_EQ(picture.error().Message().rfind(DecodePrefix(s.format), 0), 0u)
          << picture.error().Message();
    }
  }
}

// Damage that each format must notice: its signature, and for PNG any byte
// under a chunk checksum.
TEST(DamagedFiles, FlippedBytesThatMustBeNoticed) {
  for (const Sample& s : Samples()) {
    // The signatures of all three formats are at least two bytes long, so a change at 0 or 1
    // breaks each of them.
    std::vector<size_t> positions = {0, 1};
    if (s.format == model::IMAGE_FORMAT_PNG) {
      // Starts behind the 8-byte signature and stops before the 12 bytes of the closing IEND
      // chunk. Steps of 7 reach chunk lengths, types, data and checksums without decoding the file
      // once per byte.
      for (size_t at = 8; at + 12 < s.file.size(); at += 7) positions.push_back(at);
    }
    for (size_t at : positions) {
      SCOPED_TRACE(testing::Message() << s.name << " flipped at " << at);
      Image img = Record(s.format, s.file);
      // Inverting all eight bits guarantees that the byte changes, whatever it was.
      img.data[at] = char(img.data[at] ^ 0xFF);
      Result<Picture> picture = Decode(&img);
      ASSERT_FALSE(picture.ok());
      EXPECT_EQ(picture.error().Message().rfind(DecodePrefix(s.format), 0), 0u);
    }
  }
}

// Any damage at all: the decoder either refuses or returns a well-formed
// picture within the limits; it never reads or writes out of bounds (this
// runs under AddressSanitizer too).
TEST(DamagedFiles, RandomDamageNeverBreaksTheDecoder) {
  // The fixed seed makes a failure repeatable with the same standard library; another library may
  // draw other positions from the same seed.
  std::mt19937 random(20240611);
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    int refused = 0;
    for (int round = 0; round < 150; ++round) {
      // Each round damages a fresh copy, so changes do not add up over the rounds.
      Image img = Record(s.format, s.file);
      // Both bounds are included, hence the - 1.
      std::uniform_int_distribution<size_t> pos(0, img.data.size() - 1);
      // One to four bytes in turn: round 0 changes one, round 3 four, round 4 one again.
      const int flips = 1 + round % 4;
      // The new value is random and may equal the old one, so a round can leave the file as it
      // was. That is why a successful decode is accepted below.
      for (int i = 0; i < flips; ++i) img.data[pos(random)] = char(random() & 0xFF);
      Result<Picture> picture = Decode(&img);
      if (!picture.ok()) {
        ++refused;
        EXPECT_EQ(picture.error().Message().rfind(DecodePrefix(s.format), 0), 0u);
        continue;
      }
      EXPECT_LE(picture->PixelCount(), kMaxPixels);
      // One grey level for each pixel, even when the damage changed the announced size.
      EXPECT_EQ(picture->ToGray().size(), picture->PixelCount());
    }
    // At least one of the 150 rounds must be refused for each sample; none at all would mean that
    // the damage does not reach the decoder.
    EXPECT_GT(refused, 0);
  }
}

// ---- oversized headers

struct Oversized {
  const char* name;
  ImageFormat format;
  // A function, so that a file is built only when its case runs.
  std::function<std::string()> file;
};

std::string TinyJPEG(uint16_t width, uint16_t height) {
  // Starts from a real 8 x 8 file and changes only the announced size, so that the size is the
  // reason for a refusal.
  return fixtures::PatchJPEGSize(
      fixtures::MakeJPEG(8, 8, TJPF_GRAY, std::vector<uint8_t>(64, 100), TJSAMP_GRAY), width,
      height);
}

std::string TinyBMP(int32_t width, int32_t height) {
  // No pixels are given and just 16 bytes follow, far fewer than the sizes used below announce.
  return MakeBMP({width, height, 8, 40, 0, 0, {}, GreyRamp(), {}, true}) + std::string(16, '\x55');
}

TEST(OversizedHeaders, AreRefusedBeforeThePixelsAreAllocated) {
  // 4097 x 4096 is just 4096 pixels over the limit. 70000 x 1 has few pixels and is refused for
  // its side alone. The others guard the arithmetic: the square of 2^31-1 is 1 in 32 bits and
  // would pass for a single pixel, and the most negative height has no positive counterpart in
  // int32_t.
  const Oversized cases[] = {
      {"PNG 5000x5000", model::IMAGE_FORMAT_PNG,
       [] { return fixtures::PNGHeaderOnly(5000, 5000); }},
      {"PNG 4097x4096", model::IMAGE_FORMAT_PNG,
       [] { return fixtures::PNGHeaderOnly(4097, 4096); }},
      {"PNG side over 65535", model::IMAGE_FORMAT_PNG,
       [] { return fixtures::PNGHeaderOnly(70000, 1); }},
      {"PNG 2^31-1 square", model::IMAGE_FORMAT_PNG,
       [] { return fixtures::PNGHeaderOnly(0x7FFFFFFF, 0x7FFFFFFF); }},
      {"JPEG 65000x65000", model::IMAGE_FORMAT_JPEG, [] { return TinyJPEG(65000, 65000); }},
      {"JPEG 4097x4096", model::IMAGE_FORMAT_JPEG, [] { return TinyJPEG(4097, 4096); }},
      {"BMP 5000x5000", model::IMAGE_FORMAT_BMP, [] { return TinyBMP(5000, 5000); }},
      {"BMP 4096x-4097", model::IMAGE_FORMAT_BMP, [] { return TinyBMP(4096, -4097); }},
      {"BMP most negative height", model::IMAGE_FORMAT_BMP,
       [] { return TinyBMP(1, int32_t(0x80000000u)); }},
      {"BMP 2^31-1 square", model::IMAGE_FORMAT_BMP,
       [] { return TinyBMP(0x7FFFFFFF, 0x7FFFFFFF); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Image img = Record(tc.format, tc.file());
    Result<Picture> picture = Decode(&img);
    ASSERT_FALSE(picture.ok());
    // Is must find the error beneath the format's prefix, so the decoder has to wrap it and not
    // just copy its text.
    EXPECT_TRUE(Is(picture.error(), ErrImageTooLarge)) << picture.error().Message();
    EXPECT_EQ(picture.error().Message().rfind(DecodePrefix(tc.format), 0), 0u);
  }
}

// 4096 × 4096 is the largest accepted size: such headers pass the size check
// (these files then fail for their missing pixels).
TEST(OversizedHeaders, TheLimitItselfIsAccepted) {
  const Oversized cases[] = {
      {"PNG", model::IMAGE_FORMAT_PNG, [] { return fixtures::PNGHeaderOnly(4096, 4096); }},
      {"JPEG", model::IMAGE_FORMAT_JPEG, [] { return TinyJPEG(4096, 4096); }},
      {"BMP", model::IMAGE_FORMAT_BMP, [] { return TinyBMP(4096, 4096); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Image img = Record(tc.format, tc.file());
    Result<Picture> picture = Decode(&img);
    ASSERT_FALSE(picture.ok());
    // Which other error it is does not matter here; it only must not be the one for the size.
    EXPECT_FALSE(Is(picture.error(), ErrImageTooLarge)) << picture.error().Message();
  }
  // A complete file of that size decodes.
  BMPSpec full{4096, 4096, 8, 40, 0, 0, {}, GreyRamp(), std::vector<uint8_t>(4096 * 4096, 7)};
  const Image big = Record(model::IMAGE_FORMAT_BMP, MakeBMP(full));
  Result<Picture> picture = Decode(&big);
  ASSERT_TRUE(picture.ok()) << picture.error().Message();
  // Ties the constant to the tested sizes: 4096 x 4096 = 16777216 pixels. Whoever changes
  // kMaxPixels must also adapt the sizes in these two tests.
  EXPECT_EQ(picture->PixelCount(), kMaxPixels);
}

}  // namespace
}  // namespace helvox::images
