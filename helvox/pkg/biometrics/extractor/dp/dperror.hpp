// Result codes of the DigitalPersona feature-extraction library as error
// values (a longer table than the device library's).
#pragma once

#include "helvox/pkg/sdk/code_error.hpp"

namespace helvox::biometrics::extractor::dp {

// Carries only static data and serves as the type argument of sdk::CodeError, which makes DPerror
// a type distinct from one built on another table.
struct ExtractionCodes {
  // Success is listed too, as 0. The other codes share the upper half 0x05BA and differ in the
  // lower 16 bits: 0x05BA012D ends in 301, 0x05BA012E in 302.
  static constexpr sdk::CodeMessage kCodes[] = {
      {0, "API call succeeded."},
      {0x05BA000A, "API call is not implemented."},
      {0x05BA000B, "unspecified failure."},
      {0x05BA000C, "no data is available."},
      {0x05BA000D,
       "the memory allocated by the application is not big enough for the data which is "
       "expected."},
      {0x05BA0014, "one or more parameters passed to the API call are invalid."},
      {0x05BA0065, "FID is invalid."},
      {0x05BA0066, "image is too small."},
      {0x05BA00C9, "FMD is invalid."},
      {0x05BA012D, "enrollment operation is in progress."},
      {0x05BA012E, "enrollment operation has not begun."},
      {0x05BA012F, "not enough in the pool of FMDs to create enrollment FMD."},
      {0x05BA0130, "unable to create enrollment FMD with the collected set of FMDs."},
  };
};

using DPerror = sdk::CodeError<ExtractionCodes>;

}  // namespace helvox::biometrics::extractor::dp
