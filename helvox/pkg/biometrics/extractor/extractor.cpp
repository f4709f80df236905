#include "helvox/pkg/biometrics/extractor/extractor.hpp"

namespace helvox::biometrics::extractor {

ExtractorTable& Extractors() {
  static auto* table = new ExtractorTable();
  return *table;
}

bool AddExtractor(std::string_view name, std::shared_ptr<Extractor> extractor) {
  return Extractors().try_emplace(std::string(name), std::move(extractor)).second;
}

}  // namespace helvox::biometrics::extractor
