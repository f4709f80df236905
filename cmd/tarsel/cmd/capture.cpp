// tarsel capture: one image from a scanner, converted and written to a file.
#include <chrono>
#include <fstream>
#include <iostream>

#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/model/json.hpp"
#include "helvox/pkg/images/images.hpp"

namespace tarsel::cmd {
namespace model = helvox::model;
using helvox::Errorf;

namespace {

model::ImageFormat FormatOf(const std::string& name) {
  if (name == "jpeg") return model::IMAGE_FORMAT_JPEG;
  if (name == "bmp") return model::IMAGE_FORMAT_BMP;
  if (name == "raw") return model::IMAGE_FORMAT_RAW;
  return model::IMAGE_FORMAT_PNG;
}

// The file of the n-th image: `out` itself for the first, "name-2.ext" for
// the second and so on (scanners that take several fingers at once).
std::string FileFor(const std::string& out, size_t n) {
  if (n == 0) return out;
  auto dot = out.find_last_of('.');
  auto slash = out.find_last_of('/');
  std::string suffix = "-" + std::to_string(n + 1);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}

helvox::Error WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return Errorf("cannot write %s", path);
  return {};
}

helvox::Error Save(const model::Image& image, model::ImageFormat format, const std::string& path) {
  auto converted = helvox::images::Convert(&image, format);
  if (!converted.ok()) return Errorf("cannot convert image: %w", converted.error());
  const model::Image& out = **converted;
  if (helvox::Error err = WriteFile(path, out.data)) return err;
  std::cout << "image " << image.width << "x" << image.height << " pixels, " << image.res
            << " dpi, " << image.bpp << " bpp: " << model::ToString(out.format) << " ("
            << out.data.size() << " bytes) written to " << path << "\n";
  return {};
}

// The deadline's context when `timeout_seconds` is positive, else `ctx` itself.
std::pair<helvox::Context, helvox::CancelFunc> Limit(const helvox::Context& ctx,
                                                     double timeout_seconds) {
  if (timeout_seconds <= 0) return helvox::WithCancel(ctx);
  auto limit = std::chrono::duration_cast<helvox::Context::Clock::duration>(
      std::chrono::duration<double>(timeout_seconds));
  return helvox::WithTimeout(ctx, limit);
}

}  // namespace

int CaptureCommand(const std::string& device, const std::string& out, const std::string& format,
                   double timeout_seconds) {
  auto chosen = scanner::Choose(device);
  if (!chosen.ok()) {
    std::cerr << "capture: " << chosen.error().Message() << "\n";
    return 1;
  }
  auto& scanner = **chosen;
  scanner::Interrupts interrupts;
  auto [ctx, stop] = Limit(interrupts.Context(), timeout_seconds);
  std::cout << "place a finger on scanner " << scanner.ID() << " (Ctrl-C cancels)" << std::endl;
  auto captured = scanner::Capture(scanner, ctx);
  stop();
  (void)scanner.Close();
  if (captured.ending != scanner::Ending::kCaptured) {
    std::cerr << scanner::Describe(captured) << "\n";
    return 1;
  }
  if (captured.images.empty()) {
    std::cerr << "capture failed: the scanner delivered no image\n";
    return 1;
  }
  for (size_t i = 0; i < captured.images.size(); ++i) {
    if (helvox::Error err = Save(captured.images[i], FormatOf(format), FileFor(out, i))) {
      std::cerr << "capture: " << err.Message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace tarsel::cmd
