/*
 * Exercises Convert, Decode and Encode on records built by the fixtures, checking pixels, record
 * fields, ownership and error texts. Many tests send pixels through an encoder and back through
 * the decoder, which shows that the two agree. Others compare the output with a file made directly
 * by TurboJPEG, or read it with libspng, libjpeg or fixed BMP offsets, so that a mistake shared by
 * encoder and decoder would still show.
 */
#include "helvox/pkg/images/images.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>
// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "helvox/model/json.hpp"

namespace helvox::images {
namespace {

using fixtures::Bytes;
using fixtures::Gradient;
using fixtures::Record;
using model::Image;
using model::ImageFormat;

// The conversion from char to uint8_t works modulo 256, so samples above 127 come back unchanged
// even where char is signed.
std::vector<uint8_t> PixelsOf(const Image& raw) { return {raw.data.begin(), raw.data.end()}; }

// Covers both a plain null pointer and an empty Ref, with a file format as target as well as raw,
// and pins the exact message.
TEST(Images, AbsentRecordIsRefused) {
  Result<ConvertedImage> converted = Convert(nullptr, model::IMAGE_FORMAT_RAW);
  ASSERT_FALSE(converted.ok());
  EXPECT_TRUE(Is(converted.error(), ErrImageNull));
  EXPECT_EQ(converted.error().Message(), "image can't be null");
  EXPECT_TRUE(Is(Decode(model::Ref<Image>{}).error(), ErrImageNull));
  EXPECT_TRUE(Is(Convert(model::Ref<Image>{}, model::IMAGE_FORMAT_PNG).error(), ErrImageNull));
}

TEST(Images, ConvertToTheRecordsOwnFormatReturnsTheSameRecord) {
  // Not decoded at all: even data that is no valid file comes back as it is.
  for (ImageFormat format :
       {model::IMAGE_FORMAT_RAW, model::IMAGE_FORMAT_PNG, model::IMAGE_FORMAT_BMP,
        model::IMAGE_FORMAT_JPEG, model::IMAGE_FORMAT_ISO_19794_4, model::IMAGE_FORMAT_ANSI_381}) {
    SCOPED_TRACE(format);
    Image img = Record(format, "not really pixels", 3, 2);
    // This size does not fit a 3 by 2 picture, so the comparison with the earlier copy would
    // notice if the field were recomputed.
    img.size = 12345;
    img.res = 1;
    const Image before = img;
    Result<ConvertedImage> converted = Convert(&img, format);
    ASSERT_TRUE(converted.ok()) << converted.error().Message();
    EXPECT_TRUE(converted->IsSource());
    // The same address, not just equal content: the result refers to the caller's record, which
    // therefore has to outlive it.
    EXPECT_EQ(converted->get(), &img);
    EXPECT_EQ(img, before);
  }
}

// Source and target are equal here, which would otherwise meet the condition for handing the
// record back untouched. The invalid format has to be refused before that shortcut applies.
TEST(Images, InvalidFormatIsNeverTakenAsAlreadyConverted) {
  Image img = Record(model::IMAGE_FORMAT_INVALID, "abc", 3, 1);
  Result<ConvertedImage> converted = Convert(&img, model::IMAGE_FORMAT_INVALID);
  ASSERT_FALSE(converted.ok());
  EXPECT_TRUE(Is(converted.error(), ErrFormatNotSupported));
}

TEST(Images, SmallRawPictureSurvivesPNGRoundTrip) {
  const std::vector<uint8_t> pixels = {0, 17, 99, 128, 200, 255};
  Image raw = Record(model::IMAGE_FORMAT_RAW, Bytes(pixels), 3, 2);
  raw.res = 1000;

  Result<ConvertedImage> png = Convert(&raw, model::IMAGE_FORMAT_PNG);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_FALSE(png->IsSource());
  EXPECT_EQ((*png)->format, model::IMAGE_FORMAT_PNG);
  // Skips the first signature byte, 0x89, and compares the three letters after it.
  EXPECT_EQ((*png)->data.substr(1, 3), "PNG");
  // Counts pixels, 3 * 2 = 6, and not the bytes of the PNG file.
  EXPECT_EQ((*png)->size, 6u);

  Result<ConvertedImage> back = Convert(png->get(), model::IMAGE_FORMAT_RAW);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const Image& out = **back;
  EXPECT_EQ(out.format, model::IMAGE_FORMAT_RAW);
  EXPECT_EQ(PixelsOf(out), pixels);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 2u);
  EXPECT_EQ(out.size, 6u);
  EXPECT_EQ(out.bpp, 8u);
  // The source record said 1000, yet the final one says 500: Convert does not carry the resolution
  // of its source through to the result.
  EXPECT_EQ(out.res, 500u);
}

// Raw -> file -> raw for every file format; lossless ones give the pixels
// back exactly, JPEG close to them.
TEST(Images, RawRoundTripsThroughEveryFileFormat) {
  constexpr uint32_t kWidth = 37, kHeight = 23;  // odd width: BMP rows need padding
  const std::vector<uint8_t> pixels = Gradient(kWidth, kHeight);
  const Image raw = Record(model::IMAGE_FORMAT_RAW, Bytes(pixels), kWidth, kHeight);
  // maxDifference is the largest deviation allowed for a single sample. It is 0 for the lossless
  // formats, so one wrong byte fails the test.
  struct Case {
    ImageFormat format;
    int maxDifference;
  } cases[] = {
      {model::IMAGE_FORMAT_PNG, 0},
      {model::IMAGE_FORMAT_BMP, 0},
      {model::IMAGE_FORMAT_JPEG, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    Result<ConvertedImage> file = Convert(&raw, tc.format);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    EXPECT_EQ((*file)->width, kWidth);
    EXPECT_EQ((*file)->height, kHeight);
    EXPECT_EQ((*file)->size, kWidth * kHeight);
    EXPECT_EQ((*file)->bpp, 8u);
    EXPECT_EQ((*file)->res, 500u);

    Result<ConvertedImage> back = Convert(file->get(), model::IMAGE_FORMAT_RAW);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Has to be an ASSERT, because the loop below indexes the returned data by the length of the
    // original.
    ASSERT_EQ((*back)->data.size(), pixels.size());
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      // The cast to uint8_t comes first because char may be signed: a sample of 200 would
      // otherwise read as -56 and give a difference of 256.
      worst = std::max(worst, std::abs(int(uint8_t((*back)->data[i])) - int(pixels[i])));
    }
    EXPECT_LE(worst, tc.maxDifference);
  }
}

// The size field holds width * height, here 100 * 100 = 10000, whatever the length of the encoded
// data.
TEST(Images, EncodedRecordsCountPixelsNotBytes) {
  const std::vector<uint8_t> pixels = Gradient(100, 100);
  Result<Picture> picture = Picture::Gray(100, 100, pixels);
  ASSERT_TRUE(picture.ok());
  for (ImageFormat format : {model::IMAGE_FORMAT_PNG, model::IMAGE_FORMAT_BMP,
                             model::IMAGE_FORMAT_JPEG, model::IMAGE_FORMAT_RAW}) {
    SCOPED_TRACE(format);
    Result<Image> encoded = Encode(*picture, format);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    EXPECT_EQ(encoded->format, format);
    EXPECT_EQ(encoded->size, 10000u);
    // Raw data has exactly one byte per pixel, so there the two numbers coincide. For the files
    // they must differ, or the check of size above could not tell pixels from bytes.
    if (format != model::IMAGE_FORMAT_RAW) {
      EXPECT_NE(encoded->data.size(), 10000u);
    }
  }
}

TEST(Images, ColourJPEGBecomesOneGreyBytePerPixel) {
  const Color colours[] = {{200, 30, 30}, {20, 180, 40}, {30, 40, 220}, {128, 128, 128}};
  // Each picture is one solid colour, so the halved chroma resolution of 4:2:0 blurs nothing and
  // only rounding and quantisation remain.
  constexpr uint32_t kSide = 16;
  for (const Color& c : colours) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    std::vector<uint8_t> rgb;
    for (uint32_t i = 0; i < kSide * kSide; ++i) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    const Image jpeg = Record(model::IMAGE_FORMAT_JPEG,
                              fixtures::MakeJPEG(kSide, kSide, TJPF_RGB, rgb, TJSAMP_420));

    Result<Picture> picture = Decode(&jpeg);
    ASSERT_TRUE(picture.ok()) << picture.error().Message();
    // Decoding keeps the colours; the reduction to grey happens only on the way to raw.
    EXPECT_EQ(picture->Model(), ColorModel::kRGB);

    Result<ConvertedImage> raw = Convert(&jpeg, model::IMAGE_FORMAT_RAW);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    ASSERT_EQ((*raw)->data.size(), size_t{kSide * kSide});
    EXPECT_EQ((*raw)->width, kSide);
    // Allows 3 levels for JPEG loss and colour conversion. The first colour, for example, has a
    // luma of about 0.299 * 200 + 0.587 * 30 + 0.114 * 30 = 81.
    for (char grey : (*raw)->data) EXPECT_NEAR(int(uint8_t(grey)), int(Luma(c)), 3);
  }
}

TEST(Images, PalettePNGBecomesGreyByLuma) {
  const std::vector<Color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
  // Uses each palette entry twice, in rising and then falling order, so a mix-up of entries or
  // rows would show.
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0};
  const Image png = Record(model::IMAGE_FORMAT_PNG,
                           fixtures::MakePNG(4, 2, SPNG_COLOR_TYPE_INDEXED, 8, indices, palette));

  Result<Picture> picture = Decode(&png);
  ASSERT_TRUE(picture.ok()) << picture.error().Message();
  EXPECT_EQ(picture->Model(), ColorModel::kPalette);

  Result<ConvertedImage> raw = Convert(&png, model::IMAGE_FORMAT_RAW);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  std::vector<uint8_t> expected;
  // The expected values come from Luma itself, so this comparison alone would accept a wrong
  // formula. The fixed numbers at the end pin it down: 0.299 * 255 is 76.2, 0.587 * 255 is 149.7
  // and 0.114 * 255 is 29.1.
  for (uint8_t i : indices) expected.push_back(Luma(palette[i]));
  EXPECT_EQ(PixelsOf(**raw), expected);
  // BT.601: red 76, green 150, blue 29.
  EXPECT_EQ(expected[0], 76);
  EXPECT_EQ(expected[1], 150);
  EXPECT_EQ(expected[2], 29);
}

TEST(Images, UndecodableBytesNameTheFormat) {
  struct Case {
    ImageFormat format;
    const char* prefix;
  } cases[] = {
      {model::IMAGE_FORMAT_PNG, "can't decode IMAGE_FORMAT_PNG image: "},
      {model::IMAGE_FORMAT_BMP, "can't decode IMAGE_FORMAT_BMP image: "},
      {model::IMAGE_FORMAT_JPEG, "can't decode IMAGE_FORMAT_JPEG image: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    const Image img = Record(tc.format, "this is not an image file at all, just text", 4, 4);
    Result<ConvertedImage> converted = Convert(&img, model::IMAGE_FORMAT_RAW);
    ASSERT_FALSE(converted.ok());
    const Error err = converted.error();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix.
    EXPECT_EQ(err.Message().rfind(tc.prefix, 0), 0u) << err.Message();
    ASSERT_TRUE(err.Unwrap());
    // The message must be the prefix followed by the wrapped cause and nothing else, so callers
    // can reach the same text through Unwrap.
    EXPECT_EQ(err.Message(), tc.prefix + err.Unwrap().Message());
  }
}

TEST(Images, FormatsWithoutCodecAreNotSupported) {
  // The string is built from a C string and ends at the NUL, so the record holds the three bytes
  // FIR.
  const Image iso = Record(model::IMAGE_FORMAT_ISO_19794_4, "FIR\0", 3, 2);
  const Image raw = Record(model::IMAGE_FORMAT_RAW, "abcdef", 3, 2);
  Result<Picture> picture = Decode(&raw);
  ASSERT_TRUE(picture.ok());

  // Covers an unsupported format as source and as target, through Convert as well as through
  // Decode and Encode directly, and a number outside the named formats.
  const Error errors[] = {
      Convert(&iso, model::IMAGE_FORMAT_RAW).error(),
      Decode(&iso).error(),
      Decode(Record(model::IMAGE_FORMAT_ANSI_381, "x", 1, 1)).error(),
      Decode(Record(ImageFormat(77), "x", 1, 1)).error(),
      Encode(*picture, model::IMAGE_FORMAT_ISO_19794_4).error(),
      Encode(*picture, model::IMAGE_FORMAT_ANSI_381).error(),
      Encode(*picture, model::IMAGE_FORMAT_INVALID).error(),
      Convert(&raw, model::IMAGE_FORMAT_ANSI_381).error(),
  };
  for (const Error& err : errors) {
    EXPECT_TRUE(Is(err, ErrFormatNotSupported));
    // Compared letter for letter, so the wording cannot change in the library without changing
    // here.
    EXPECT_EQ(err.Message(), "image format not suported");
  }
}

TEST(Images, RawPictureWrapsTheRecordsBytes) {
  const Image raw = Record(model::IMAGE_FORMAT_RAW, "abcdefgh", 3, 2);  // 2 bytes to spare
  Result<Picture> picture = Decode(&raw);
  ASSERT_TRUE(picture.ok());
  EXPECT_TRUE(picture->Borrowed());
  EXPECT_EQ(picture->Model(), ColorModel::kGray);
  EXPECT_EQ(picture->Bounds(), (Rectangle{0, 0, 3, 2}));
  // The picture points into the record's own bytes instead of copying them, so the record must
  // stay alive and unchanged while the picture is in use.
  EXPECT_EQ(static_cast<const void*>(picture->Pixels().data()),
            static_cast<const void*>(raw.data.data()));
  // The view covers only width * height bytes; the two spare ones are cut off.
  EXPECT_EQ(picture->Pixels().size(), 6u);
  EXPECT_EQ(picture->ToGray(), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST(Images, RawRecordsThatCannotHoldTheirPixelsAreRefused) {
  // A zero side counts as empty even when data is present, and is reported before any shortage of
  // data. In the last case 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits; with such a
  // product the six bytes would seem enough, so the length check needs a wider type.
  struct Case {
    const char* name;
    std::string data;
    uint32_t width, height;
    Error cause;
  } cases[] = {
      {"zero width", "abcdef", 0, 2, ErrImageEmpty},
      {"zero height", "abcdef", 3, 0, ErrImageEmpty},
      {"no data, no size", "", 0, 0, ErrImageEmpty},
      {"one byte short", "abcde", 3, 2, ErrRawDataShort},
      {"empty data", "", 3, 2, ErrRawDataShort},
      {"size overflowing 32 bits", "abcdef", 0x10000, 0x10000, ErrRawDataShort},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Image raw = Record(model::IMAGE_FORMAT_RAW, tc.data, tc.width, tc.height);
    // The target makes no difference: the failure lies in reading the source, so the message names
    // the raw format and not the requested one.
    for (ImageFormat target : {model::IMAGE_FORMAT_PNG, model::IMAGE_FORMAT_BMP}) {
      Result<ConvertedImage> converted = Convert(&raw, target);
      ASSERT_FALSE(converted.ok());
      EXPECT_TRUE(Is(converted.error(), tc.cause)) << converted.error().Message();
      EXPECT_EQ(converted.error().Message().rfind("can't decode IMAGE_FORMAT_RAW image: ", 0), 0u);
    }
  }
}

TEST(Images, EncoderFailuresNameTheRequestedFormat) {
  // A default-constructed picture has no width or height, so every encoder, raw included, must
  // refuse it with the same cause.
  Picture empty;
  for (ImageFormat format : {model::IMAGE_FORMAT_RAW, model::IMAGE_FORMAT_PNG,
                             model::IMAGE_FORMAT_BMP, model::IMAGE_FORMAT_JPEG}) {
    SCOPED_TRACE(format);
    Result<Image> encoded = Encode(empty, format);
    ASSERT_FALSE(encoded.ok());
    EXPECT_TRUE(Is(encoded.error(), ErrImageEmpty));
    EXPECT_EQ(encoded.error().Message(), "can't encode " + model::ToString(format) +
                                             " image: image width and height must not be 0");
  }
  // JPEG frames are limited to 65535 pixels a side.
  Result<Picture> wide = Picture::Gray(70000, 1, std::vector<uint8_t>(70000, 9));
  // The picture itself is valid at this width. The limit belongs to the JPEG format, whose frame
  // header stores each side in 16 bits, so the error has to come from Encode.
  ASSERT_TRUE(wide.ok());
  Result<Image> jpeg = Encode(*wide, model::IMAGE_FORMAT_JPEG);
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error().Message().rfind("can't encode IMAGE_FORMAT_JPEG image: ", 0), 0u);
}

TEST(Images, EveryColourModelEncodesToEveryFormat) {
  const std::vector<uint8_t> rgb = Gradient(9, 5, 3);
  std::vector<uint8_t> indices(45);
  // The remainder keeps every index within the three palette entries, and 45 is 9 * 5 pixels.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 3);
  const std::vector<Color> palette = {{10, 20, 30}, {200, 100, 50}, {255, 255, 255}};
  std::vector<Picture> pictures;
  pictures.push_back(*Picture::RGB(9, 5, rgb));
  pictures.push_back(*Picture::Paletted(9, 5, indices, palette));
  for (const Picture& picture : pictures) {
    const std::vector<uint8_t> grey = picture.ToGray();
    for (ImageFormat format :
         {model::IMAGE_FORMAT_PNG, model::IMAGE_FORMAT_BMP, model::IMAGE_FORMAT_JPEG}) {
      SCOPED_TRACE(format);
      Result<Image> encoded = Encode(picture, format);
      ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
      // The decoder gets a pointer to the record inside the result, so encoded has to live as long
      // as decoded is used.
      Result<Picture> decoded = Decode(&*encoded);
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
      EXPECT_EQ(decoded->Bounds(), picture.Bounds());
      if (format == model::IMAGE_FORMAT_JPEG) continue;  // lossy, checked elsewhere
      // PNG and BMP must keep the colour model too: a paletted picture comes back paletted and is
      // not expanded to RGB.
      EXPECT_EQ(decoded->Model(), picture.Model());
      EXPECT_EQ(decoded->ToGray(), grey);
    }
  }
}

TEST(Images, JPEGIsBaselineWithQuality75) {
  const std::vector<uint8_t> pixels = Gradient(40, 30);
  Result<Image> encoded = Encode(*Picture::Gray(40, 30, pixels), model::IMAGE_FORMAT_JPEG);
  ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
  // Within compressed JPEG data a 0xFF byte is followed by 0x00 or a restart marker, so neither
  // searched pair can come from the pixels.
  EXPECT_NE(encoded->data.find("\xFF\xC0"), std::string::npos) << "baseline frame header";
  EXPECT_EQ(encoded->data.find("\xFF\xC2"), std::string::npos) << "no progressive frame";
  // Byte equality with a direct TurboJPEG call fixes the quality and every other setting at once.
  // The comparison with quality 90 below shows that this picture does react to the quality.
  EXPECT_EQ(encoded->data, fixtures::MakeJPEG(40, 30, TJPF_GRAY, pixels, TJSAMP_GRAY, 75));
  EXPECT_NE(encoded->data, fixtures::MakeJPEG(40, 30, TJPF_GRAY, pixels, TJSAMP_GRAY, 90));
}

// Encoding with a resolution keeps it in the record and in the file, read
// back by libspng (PNG pHYs), libjpeg (JFIF density) and the BMP header;
// without one the files stay as the default encoders write them.
TEST(Images, EncodingWithAResolutionStoresItInTheFile) {
  const std::vector<uint8_t> pixels = Gradient(40, 30);
  auto picture = *Picture::Gray(40, 30, pixels);
  // Here 0 stands for calling Encode without the resolution argument, which tests its default.
  for (uint32_t dpi : {0u, 500u, 1000u}) {
    auto png = dpi ? Encode(picture, model::IMAGE_FORMAT_PNG, dpi)
                   : Encode(picture, model::IMAGE_FORMAT_PNG);
    auto bmp = dpi ? Encode(picture, model::IMAGE_FORMAT_BMP, dpi)
                   : Encode(picture, model::IMAGE_FORMAT_BMP);
    auto jpeg = dpi ? Encode(picture, model::IMAGE_FORMAT_JPEG, dpi)
                    : Encode(picture, model::IMAGE_FORMAT_JPEG);
    ASSERT_TRUE(png.ok() && bmp.ok() && jpeg.ok()) << dpi;
    // Pixels per metre are dpi / 0.0254, rounded: 500 gives 19685.04 and 1000 gives 39370.08.
    const uint32_t ppm = dpi == 500 ? 19685 : dpi == 1000 ? 39370 : 0;
    // Without an argument the record still reports the default resolution, although the file
    // itself stores none.
    EXPECT_EQ(png->res, dpi ? dpi : kDefaultResolution);

    // Flags of 0 create a decoding context. It reads from the record's buffer without copying, and
    // that buffer outlives it here.
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png->data.data(), png->data.size());
    spng_phys phys{};
    int rc = spng_get_phys(ctx, &phys);
    spng_ctx_free(ctx);
    if (dpi == 0) {
      EXPECT_EQ(rc, SPNG_ECHUNKAVAIL) << "no pHYs chunk";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(phys.unit_specifier, 1);
      EXPECT_EQ(phys.ppu_x, ppm);
      EXPECT_EQ(phys.ppu_y, ppm);
    }

    // Reads a little-endian number at an offset from the start of the file. Going through uint8_t
    // prevents sign extension of bytes above 127.
    auto u32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const uint8_t*>(bmp->data.data()) + at;
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    // The offset is 14 bytes of file header plus 24 into the info header. Without a resolution the
    // field holds 0.
    EXPECT_EQ(u32(38), ppm);  // biXPelsPerMeter
    EXPECT_EQ(u32(42), ppm);  // biYPelsPerMeter

    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The error manager must be in place before jpeg_create_decompress, which already reports its
    // own errors through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg->data.data()),
                 jpeg->data.size());
    // Parsing the header is enough to fill in the density fields; no pixels are decompressed.
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    EXPECT_TRUE(cinfo.saw_JFIF_marker);
    EXPECT_EQ(cinfo.density_unit, dpi ? 1 : 0);  // 1: dots per inch
    // With unit 0 the two densities give only the pixel aspect ratio, so 1 to 1 means square
    // pixels.
    EXPECT_EQ(cinfo.X_density, dpi ? dpi : 1);
    EXPECT_EQ(cinfo.Y_density, dpi ? dpi : 1);
    jpeg_destroy_decompress(&cinfo);
  }
}

TEST(Images, ConvertedImageHandsOutItsRecord) {
  const Image raw = Record(model::IMAGE_FORMAT_RAW, "abcdef", 3, 2);
  Result<ConvertedImage> same = Convert(&raw, model::IMAGE_FORMAT_RAW);
  ASSERT_TRUE(same.ok());
  // The result refers to raw, which is const, so Take must give out a copy and leave the original
  // intact.
  EXPECT_EQ(std::move(*same).Take(), raw);

  Result<ConvertedImage> png = Convert(&raw, model::IMAGE_FORMAT_PNG);
  ASSERT_TRUE(png.ok());
  // Copied before Take, since the converted image may no longer hold its data once that has been
  // moved out.
  const Image copy = **png;
  Image taken = std::move(*png).Take();
  EXPECT_EQ(taken, copy);
}

}  // namespace
}  // namespace helvox::images
