// Result codes of the DigitalPersona device-access library as error values.
#pragma once

#include "helvox/pkg/sdk/code_error.hpp"

namespace helvox::devices::scanners::dp {

struct DeviceCodes {
  static constexpr sdk::CodeMessage kCodes[] = {
      {0, "API call succeeded."},
      {0x05BA000A, "API call is not implemented."},
      {0x05BA000B, "unspecified failure."},
      {0x05BA000C, "no data is available."},
      {0x05BA000D,
       "the memory allocated by the application is not big enough for the data which is "
       "expected."},
      {0x05BA0014, "one or more parameters passed to the API call are invalid."},
      {0x05BA0015, "reader handle is not valid."},
      {0x05BA001E, "the API call cannot be completed because another call is in progress."},
      {0x05BA001F, "the reader is not working properly."},
  };
};

// DPerror::New(code) makes the error; As<DPerror>(err) finds the code again.
using DPerror = sdk::CodeError<DeviceCodes>;

}  // namespace helvox::devices::scanners::dp
