// tarsel enroll: one enrollment with the "dpExtractor" (capture, extract,
// add until the extractor has enough), its template written to a file.
#include <chrono>
#include <iostream>

#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/pkg/biometrics/extractor/extractor.hpp"
#include "helvox/pkg/devices/scanners/scanner.hpp"

namespace tarsel::cmd {
namespace model = helvox::model;
using helvox::Errorf;
using helvox::Result;
using Extractor = helvox::biometrics::extractor::Extractor;

namespace {

constexpr const char* kExtractorName = "dpExtractor";
// An extractor that never has enough must not keep the user at the scanner.
constexpr int kMaxCaptures = 10;
// How long a finger may stay on the scanner after a capture.
constexpr auto kLiftTimeout = std::chrono::seconds(15);

Result<std::shared_ptr<Extractor>> ExtractorOf(std::string_view name) {
  auto plugin = helvox::plugins::New().Plugin(name);
  if (!plugin.ok()) return plugin.error();
  auto service = (*plugin)->Init();
  if (!service.ok()) return service.error();
  auto* extractor = std::any_cast<std::shared_ptr<Extractor>>(&*service);
  if (extractor == nullptr || *extractor == nullptr) {
    return Errorf("plug-in %s has no extractor", std::string(name));
  }
  return *extractor;
}

// One capture, its template added to the enrollment (or refused).
Result<helvox::biometrics::extractor::Sample> Step(const helvox::devices::DevicePtr& scanner,
                                                    Extractor& extractor,
                                                    const scanner::Interrupts& interrupts) {
  auto captured = scanner::Capture(scanner, interrupts);
  if (captured.ending != scanner::Ending::kCaptured) return scanner::Failure(captured);
  if (captured.images.empty()) return Errorf("capture failed: the scanner delivered no image");
  return helvox::biometrics::extractor::AddSample(extractor, captured.images.front());
}

// The enrollment template held by the extractor's session after EnrollCreate.
Result<std::string> Template(Extractor& extractor) {
  auto state = extractor.EnrollState();
  if (!state.ok()) return state.error();
  const auto& result = state->result;
  if (!result || !result->credentials || result->credentials->fingerprints.empty() ||
      !result->credentials->fingerprints.front()) {
    return Errorf("the enrollment holds no template");
  }
  return result->credentials->fingerprints.front()->template_;
}

uint32_t EnrollCount(Extractor& extractor) {
  auto state = extractor.EnrollState();
  return state.ok() ? state->enroll_count : 0;
}

helvox::Error Enroll(const helvox::devices::DevicePtr& scanner, Extractor& extractor,
                     const std::string& out) {
  scanner::Interrupts interrupts;
  bool enough = false;
  for (int n = 1; !enough; ++n) {
    if (n > kMaxCaptures) return Errorf("not enough after %d captures", kMaxCaptures);
    if (n > 1) {  // each capture of a new placement of the finger
      std::cout << "lift your finger from the scanner" << std::endl;
      if (helvox::Error err = helvox::devices::scanners::WaitFingerLifted(
              *scanner, interrupts.Context(), kLiftTimeout)) {
        return Errorf("lift failed: %w", err);
      }
    }
    std::cout << "capture " << n << ": place a finger on scanner " << scanner->ID()
              << " (Ctrl-C cancels)" << std::endl;
    auto step = Step(scanner, extractor, interrupts);
    if (!step.ok()) return step.error();
    if (step->refused) {
      std::cout << "capture " << n << " refused (" << step->refused.Message() << ")" << std::endl;
      continue;
    }
    enough = step->enough;
    std::cout << "capture " << n << " accepted, enroll_count " << EnrollCount(extractor)
              << (enough ? ", enough" : "") << std::endl;
  }
  if (helvox::Error err = extractor.EnrollCreate()) return Errorf("create failed: %w", err);
  auto fmd = Template(extractor);
  if (!fmd.ok()) return fmd.error();
  if (helvox::Error err = scanner::WriteOut(out, *fmd)) return err;
  std::cout << "enrollment template (" << fmd->size() << " bytes) written to " << out << "\n";
  return {};
}

}  // namespace

int EnrollCommand(const std::string& device, const std::string& out) {
  if (helvox::Error err = scanner::CheckWritable(out)) {
    std::cerr << "enroll: " << err.Message() << "\n";
    return 1;
  }
  auto chosen = scanner::Choose(device);
  if (!chosen.ok()) {
    std::cerr << "enroll: " << chosen.error().Message() << "\n";
    return 1;
  }
  auto extractor = ExtractorOf(kExtractorName);
  if (!extractor.ok()) {
    std::cerr << "enroll: " << extractor.error().Message() << "\n";
    return 1;
  }
  if (helvox::Error err = (*extractor)->EnrollStart()) {
    std::cerr << "enroll: " << err.Message() << "\n";
    return 1;
  }
  helvox::Error err = Enroll(*chosen, **extractor, out);
  if (auto abandoned = helvox::As<scanner::Abandoned>(err)) {
    // The capture is still blocked in the driver: ending the enrollment or
    // closing the device could block as well.
    std::cerr << "enroll: " << err.Message() << "\n";
    return abandoned->exit_status;
  }
  (void)(*extractor)->EnrollStop();
  (void)(*chosen)->Close();
  if (err) {
    std::cerr << "enroll: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarsel::cmd
