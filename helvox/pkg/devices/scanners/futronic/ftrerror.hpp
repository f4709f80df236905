// Result codes of the Futronic scanner library as error values.
#pragma once

#include "helvox/pkg/sdk/code_error.hpp"

namespace helvox::devices::scanners::futronic {

// Gives the library's numeric codes their names; FTRError is sdk::CodeError built on this table.
// The table only names codes, and the callers decide what they mean: ProbeFinger takes 0 and 4306
// as no finger, while TakeCapture retries a failed frame read on 0. Entries stand in ascending
// order, first the small decimal codes up to 4336, then a run without gaps from 0x20000001 to
// 0x20000013. Because codes print as unsigned decimals, 0x2000000A appears in a message as
// 536870922, which helps when matching a log to an entry.
struct FtrCodes {
  static constexpr sdk::UnsignedCodeMessage kCodes[] = {
      {0, "FtrErrorNoError"},
      {8, "FtrErrorNotEnoughMemory"},
      {19, "FtrErrorWriteProtect"},
      {21, "FtrErrorNotReady"},
      {50, "FtrErrorNotSupported"},
      {87, "FtrErrorInvalidParameter"},
      {120, "FtrErrorCallNotImplemented"},
      {259, "FtrErrorNoMoreItems"},
      {1234, "FtrErrorPortUnreachable"},
      {1450, "FtrErrorNoSystemResources"},
      {1460, "FtrErrorTimeout"},
      {1610, "FtrErrorBadConfigutation"},
      {4306, "FtrErrorEmptyFrame"},
      {4336, "FtrErrorMessageExceedsMaxSize"},
      {0x20000001, "FtrErrorMovableFinger"},
      {0x20000002, "FtrErrorNoFrame"},
      {0x20000003, "FtrErrorUserCanceled"},
      {0x20000004, "FtrErrorHardwareIncompatible"},
      {0x20000005, "FtrErrorFirmwareIncompatible"},
      {0x20000006, "FtrErrorInvalidAuthorizationCode"},
      {0x20000007, "FtrErrorRollNotStarted"},
      {0x20000008, "FtrErrorRollProgressData"},
      {0x20000009, "FtrErrorRollTimeout"},
      {0x2000000A, "FtrErrorRollAborted"},
      {0x2000000B, "FtrErrorRollAlreadyStarted"},
      {0x2000000C, "FtrErrorRollProgressRemoveFinger"},
      {0x2000000D, "FtrErrorRollProgressPutFinger"},
      {0x2000000E, "FtrErrorRollProgressPostProcessing"},
      {0x2000000F, "FtrErrorFingerIsPresent"},
      {0x20000010, "FtrErrorNullParameter"},
      {0x20000011, "FtrErrorLibusbError"},
      {0x20000012, "FtrErrorVersionNotSupported"},
      {0x20000013, "FtrErrorBadCallbackFunction"},
  };
};

// FTRError::New(code) makes the error; As<FTRError>(err) finds the code again.
// The library's codes are unsigned 32-bit values and print as such.
using FTRError = sdk::CodeError<FtrCodes>;

}  // namespace helvox::devices::scanners::futronic
