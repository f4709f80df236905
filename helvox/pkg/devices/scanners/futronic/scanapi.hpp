// Our declarations of the Futronic scanner library (libScanAPI.so): the
// records the driver exchanges with it, laid out as the library expects
// (sizes and member offsets are checked below), and the types of the
// functions the driver resolves at load time. The library is never linked;
// see api.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helvox::devices::scanners::futronic::abi {

inline constexpr const char* kLibraryName = "libScanAPI.so";

// The library's boolean: exactly 1 is success.
using BOOL = int32_t;
inline constexpr BOOL kTrue = 1;
using DWORD = uint32_t;
// An open scanner; null when opening failed.
using FTRHANDLE = void*;

inline constexpr int kInterfaces = 128;
// Interface status of a slot with no scanner attached.
inline constexpr DWORD kInterfaceNoDevice = 1;
// ftrScanSetOptions mask and flags that switch image inversion on.
inline constexpr DWORD kOptionInvertImage = 0x40;
// Last error of a finger-presence look that found an empty frame (no finger).
inline constexpr DWORD kErrorEmptyFrame = 4306;
// Bytes of the scanner's user memory.
inline constexpr size_t kUserMemory = 7;

struct FTRSCAN_INTERFACES_LIST {
  DWORD InterfaceStatus[kInterfaces];
};

#pragma pack(push, 1)
struct FTRSCAN_DEVICE_INFO {
  DWORD dwStructSize;
  uint8_t byDeviceCompatibility;
  uint8_t reserved[4];  // not read by the driver
};
#pragma pack(pop)

struct FTRSCAN_VERSION {
  uint16_t wMajorVersionHi;
  uint16_t wMajorVersionLo;
  uint16_t wMinorVersionHi;
  uint16_t wMinorVersionLo;
};

struct FTRSCAN_VERSION_INFO {
  DWORD dwVersionInfoSize;
  FTRSCAN_VERSION APIVersion;
  FTRSCAN_VERSION HardwareVersion;
  FTRSCAN_VERSION FirmwareVersion;
};

struct FTRSCAN_IMAGE_SIZE {
  int32_t nWidth;
  int32_t nHeight;
  int32_t nImageSize;  // bytes of one frame
};

static_assert(sizeof(FTRSCAN_INTERFACES_LIST) == 512);
static_assert(sizeof(FTRSCAN_DEVICE_INFO) == 9);
static_assert(offsetof(FTRSCAN_DEVICE_INFO, byDeviceCompatibility) == 4);
static_assert(sizeof(FTRSCAN_VERSION) == 8);
static_assert(offsetof(FTRSCAN_VERSION, wMinorVersionLo) == 6);
static_assert(sizeof(FTRSCAN_VERSION_INFO) == 28);
static_assert(offsetof(FTRSCAN_VERSION_INFO, APIVersion) == 4);
static_assert(offsetof(FTRSCAN_VERSION_INFO, HardwareVersion) == 12);
static_assert(offsetof(FTRSCAN_VERSION_INFO, FirmwareVersion) == 20);
static_assert(sizeof(FTRSCAN_IMAGE_SIZE) == 12);
static_assert(offsetof(FTRSCAN_IMAGE_SIZE, nImageSize) == 8);

extern "C" {
using GetInterfaces_fn = BOOL(FTRSCAN_INTERFACES_LIST* list);
using OpenDeviceOnInterface_fn = FTRHANDLE(int interface_number);
using CloseDevice_fn = void(FTRHANDLE handle);
using GetDeviceInfo_fn = BOOL(FTRHANDLE handle, FTRSCAN_DEVICE_INFO* info);
using GetVersion_fn = BOOL(FTRHANDLE handle, FTRSCAN_VERSION_INFO* info);
using GetImageSize_fn = BOOL(FTRHANDLE handle, FTRSCAN_IMAGE_SIZE* size);
using Restore7Bytes_fn = BOOL(FTRHANDLE handle, uint8_t* buffer);
using Save7Bytes_fn = BOOL(FTRHANDLE handle, uint8_t* buffer);
using SetOptions_fn = BOOL(FTRHANDLE handle, DWORD mask, DWORD flags);
using IsFingerPresent_fn = BOOL(FTRHANDLE handle, void* frame_parameters);
using GetFrame_fn = BOOL(FTRHANDLE handle, void* buffer, void* frame_parameters);
using GetLastError_fn = DWORD();
}

}  // namespace helvox::devices::scanners::futronic::abi
