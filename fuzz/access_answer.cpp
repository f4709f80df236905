// The events service's answer to an access request, as the client reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/model/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarsel::model::AccessResponse response;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarsel::model::FromJSON(text, &response)) (void)tarsel::model::ToText(response);
  return 0;
}
