#include "pkg/version.hpp"

namespace tarsel {
const char* Version() { return "0.1.0"; }
}  // namespace tarsel
