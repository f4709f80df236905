/*
 * Takes one enrollment sample by chaining Extract and EnrollAdd, and keeps the process-wide table
 * of extractors by name.
 */
#include "helvox/pkg/biometrics/extractor/extractor.hpp"

namespace helvox::biometrics::extractor {

Result<Sample> AddSample(Extractor& extractor, const model::Image& image) {
  auto credentials = extractor.Extract(image);
  if (!credentials.ok()) return Sample{false, credentials.error()};
  auto enough = extractor.EnrollAdd(model::Data{}, &*credentials);
  if (enough.ok()) return Sample{*enough, {}};
  // An extractor that ended the enrollment on the failure cannot go on.
  auto state = extractor.EnrollState();
  // The scan state tells a refusal from a fatal failure: while it is still ENROLLING, the caller
  // may try another image.
  if (state.ok() && state->status == model::SCAN_STATUS_ENROLLING) return Sample{false, enough.error()};
  return Errorf("add failed: %w", enough.error());
}

ExtractorTable& Extractors() {
  static auto* table = new ExtractorTable();
  return *table;
}

bool AddExtractor(std::string_view name, std::shared_ptr<Extractor> extractor) {
  // try_emplace leaves an existing entry untouched and reports false.
  return Extractors().try_emplace(std::string(name), std::move(extractor)).second;
}

}  // namespace helvox::biometrics::extractor
