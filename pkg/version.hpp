#pragma once

namespace tarsel {
// The program's version text.
const char* Version();
}  // namespace tarsel
