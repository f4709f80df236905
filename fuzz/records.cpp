// The library's records read from JSON; the first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helvox/model/json.hpp"
#include "helvox/model/records.hpp"

namespace {
// Parses into a fresh record and drops the error, since refused input is as good a test as
// accepted input.
template <typename Record>
void Read(std::string_view text) {
  Record r;
  (void)helvox::model::FromJSON(text, &r);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helvox::model;
  // The selector byte must exist before data[0] is read; with size 0, size - 1 would also wrap
  // round.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 10 gives 10 % 8 = 2 and reads a User; remainder 7 reaches default.
  switch (data[0] % 8) {
    case 0: Read<Identification>(text); break;
    case 1: Read<Image>(text); break;
    case 2: Read<User>(text); break;
    case 3: Read<Network>(text); break;
    case 4: Read<Plugin>(text); break;
    case 5: Read<Scanning>(text); break;
    case 6: Read<ScanningResult>(text); break;
    default: Read<Query>(text); break;
  }
  return 0;
}
