// tarsel capture: one image from a scanner, converted and written to a file.
#include <cctype>
#include <chrono>
#include <iostream>

#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/model/json.hpp"
#include "helvox/pkg/images/images.hpp"

namespace tarsel::cmd {
namespace model = helvox::model;
using helvox::Errorf;
using helvox::Result;

namespace {

// Ties the spelling used in --format and in file extensions to the model's value. FormatOf looks
// up by name, and FormatOfExtension uses the same table to decide which extensions count.
struct FormatName {
  const char* name;
  model::ImageFormat format;
};
// The names must match the list that --format accepts in FingerprintCommands: a name accepted
// there but absent here would be written as PNG by FormatOf.
constexpr FormatName kFormats[] = {{"png", model::IMAGE_FORMAT_PNG},
                                   {"jpeg", model::IMAGE_FORMAT_JPEG},
                                   {"bmp", model::IMAGE_FORMAT_BMP},
                                   {"raw", model::IMAGE_FORMAT_RAW}};

// The match is exact and case-sensitive, which suffices because FormatOfExtension returns the
// table's own spelling. An unknown name gives PNG.
model::ImageFormat FormatOf(const std::string& name) {
  for (const auto& f : kFormats) {
    if (name == f.name) return f.format;
  }
  return model::IMAGE_FORMAT_PNG;
}

// The format that the extension of `path` names, or empty.
std::string FormatOfExtension(const std::string& path) {
  // Only a dot after the last slash starts an extension: in "scan.d/finger" the dot belongs to the
  // folder, so the result is empty.
  auto dot = path.find_last_of('.');
  auto slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // std::tolower is undefined for negative values, hence the cast to unsigned char before the
  // call.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The alias becomes the table's name, so that "a.jpg" together with --format jpeg is no conflict
  // in ChooseCaptureFile.
  if (ext == "jpg") return "jpeg";
  for (const auto& f : kFormats) {
    if (ext == f.name) return f.name;
  }
  return "";
}

// The file of the n-th image: `out` itself for the first, "name-2.ext" for
// the second and so on (scanners that take several fingers at once).
std::string FileFor(const std::string& out, size_t n) {
  // With n = 1, "out/finger.png" becomes "out/finger-2.png", and "scan.d/finger", which has no
  // extension, becomes "scan.d/finger-2".
  if (n == 0) return out;
  auto dot = out.find_last_of('.');
  auto slash = out.find_last_of('/');
  std::string suffix = "-" + std::to_string(n + 1);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}

// The record to write: the capture itself when it already has the format,
// else the picture encoded anew with the capture's resolution, which the
// file then carries.
Result<model::Image> Encoded(const model::Image& image, model::ImageFormat format) {
  // A matching format is passed on unchanged, so the bytes in the file are the ones the scanner
  // delivered.
  if (image.format == format) return image;
  auto picture = helvox::images::Decode(&image);
  if (!picture.ok()) return picture.error();
  uint32_t dpi = image.res > 0 ? image.res : helvox::images::kDefaultResolution;
  return helvox::images::Encode(*picture, format, dpi);
}

// Dimensions, resolution and depth in the message come from the capture; the format and the byte
// count come from the record that was written.
helvox::Error Save(const model::Image& image, model::ImageFormat format, const std::string& path) {
  auto out = Encoded(image, format);
  if (!out.ok()) return Errorf("cannot convert image: %w", out.error());
  if (helvox::Error err = scanner::WriteOut(path, out->data)) return err;
  std::cout << "image " << image.width << "x" << image.height << " pixels, " << image.res
            << " dpi, " << image.bpp << " bpp: " << model::ToString(out->format) << " ("
            << out->data.size() << " bytes) written to " << path << "\n";
  return {};
}

// The deadline's context when `timeout_seconds` is positive, else `ctx` itself.
std::pair<helvox::Context, helvox::CancelFunc> Limit(const helvox::Context& ctx,
                                                     double timeout_seconds) {
  // Even without a limit this is a cancellable child of `ctx`, so the caller gets a stop function
  // to call in both cases.
  if (timeout_seconds <= 0) return helvox::WithCancel(ctx);
  // Going through a duration of double keeps fractions: 2.5 becomes two and a half seconds in
  // clock ticks.
  auto limit = std::chrono::duration_cast<helvox::Context::Clock::duration>(
      std::chrono::duration<double>(timeout_seconds));
  return helvox::WithTimeout(ctx, limit);
}

}  // namespace

// An explicit format wins, then the extension, then png. "a.JPG" alone gives jpeg, an empty `out`
// with bmp gives "capture.bmp", and "a.dat" alone gives png under that name. Only an extension
// that names another known format is an error.
Result<CaptureFile> ChooseCaptureFile(const std::string& out, const std::string& format) {
  std::string named = out.empty() ? "" : FormatOfExtension(out);
  if (!format.empty() && !named.empty() && named != format) {
    return Errorf("--out %s names a %s file, not %s: change the name or --format", out, named,
                  format);
  }
  CaptureFile f;
  f.format = !format.empty() ? format : !named.empty() ? named : "png";
  f.path = out.empty() ? "capture." + f.format : out;
  return f;
}

int CaptureCommand(const std::string& device, const std::string& out, const std::string& format,
                   double timeout_seconds) {
  auto file = ChooseCaptureFile(out, format);
  if (!file.ok()) {
    std::cerr << "capture: " << file.error().Message() << "\n";
    return 1;
  }
  // Checked before a scanner is opened, so that nobody places a finger for an image that has
  // nowhere to go.
  if (helvox::Error err = scanner::CheckWritable(file->path)) {
    std::cerr << "capture: " << err.Message() << "\n";
    return 1;
  }
  auto chosen = scanner::Choose(device);
  if (!chosen.ok()) {
    std::cerr << "capture: " << chosen.error().Message() << "\n";
    return 1;
  }
  const auto& scanner = *chosen;
  // Created only now, so until here Ctrl-C keeps its usual effect and ends the process.
  scanner::Interrupts interrupts;
  // The first signal or the deadline ends `ctx` and asks for a cancel; the second signal ends
  // Again(), which stops the wait for that cancel.
  auto [ctx, stop] = Limit(interrupts.Context(), timeout_seconds);
  std::cout << "place a finger on scanner " << scanner->ID() << " (Ctrl-C cancels)" << std::endl;
  auto captured = scanner::Capture(scanner, ctx, interrupts.Again());
  stop();
  if (captured.ending == scanner::Ending::kAbandoned) {
    // Still blocked in the driver: closing the device could block as well.
    std::cerr << scanner::Describe(captured) << "\n";
    return captured.again ? scanner::kExitInterrupted : 1;
  }
  (void)scanner->Close();
  if (captured.ending != scanner::Ending::kCaptured) {
    std::cerr << scanner::Describe(captured) << "\n";
    return 1;
  }
  if (captured.images.empty()) {
    std::cerr << "capture failed: the scanner delivered no image\n";
    return 1;
  }
  // The first image that cannot be saved ends the command; files written before it stay.
  for (size_t i = 0; i < captured.images.size(); ++i) {
    if (helvox::Error err =
            Save(captured.images[i], FormatOf(file->format), FileFor(file->path, i))) {
      std::cerr << "capture: " << err.Message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace tarsel::cmd
