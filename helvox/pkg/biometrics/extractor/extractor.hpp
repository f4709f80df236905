// Feature extractors: turn fingerprint images into templates and run the
// enrollment of one finger from several captures.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace helvox::biometrics::extractor {

class Extractor {
 public:
  virtual ~Extractor() = default;

  // True once enough templates are held to make the enrollment template.
  // `credentials` may be absent (null).
  virtual Result<bool> EnrollAdd(const model::Data& data,
                                 const model::Credentials* credentials) = 0;
  virtual Error EnrollCreate() = 0;
  virtual Error EnrollStart() = 0;
  virtual Result<model::Scanning> EnrollState() = 0;
  virtual Error EnrollStop() = 0;
  virtual Result<model::Credentials> Extract(const model::Image& image) = 0;
};

// One sample of an enrollment: the template of `image` added to the
// extractor's enrollment. A sample the extractor refuses (no template can be
// made of the image, or the enrollment does not take it and goes on) is not
// an error: `refused` then says why, and the caller takes another sample.
struct Sample {
  bool enough = false;  // the enrollment template can be made now
  Error refused;
};
Result<Sample> AddSample(Extractor& extractor, const model::Image& image);

// Registration name -> extractor, filled by extractor plug-ins on their first
// Init. Written only at start-up on the main thread.
using ExtractorTable = std::map<std::string, std::shared_ptr<Extractor>, std::less<>>;
ExtractorTable& Extractors();
// Adds `extractor` under `name` unless the name is present (the first entry
// stays). True when it was added.
bool AddExtractor(std::string_view name, std::shared_ptr<Extractor> extractor);

}  // namespace helvox::biometrics::extractor
