#include "pkg/version.hpp"

namespace tarsel {

const char* Version() { return Build().version.data(); }

std::string VersionLine() {
  BuildInfo b = Build();
  return "tarsel " + std::string(b.version) + " (profile " + std::string(b.profile) + ", " +
         std::string(b.build_type) + ", revision " + std::string(b.revision) + ")";
}

}  // namespace tarsel
