// Our declarations of the Integrated Biometrics scanner library
// (libIBScanUltimate.so): the records the driver exchanges with it, laid out
// as the library expects (sizes and member offsets are checked below), and
// the types of the functions the driver resolves at load time. The library
// is never linked; see api.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helvox::devices::scanners::ib::abi {

inline constexpr const char* kLibraryName = "libIBScanUltimate.so";

inline constexpr size_t kTextLen = 128;
inline constexpr int kSegments = 4;  // segment images, positions and quality states

// Result codes the driver acts on.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kErrDeviceNotInitialized = -204;  // closing counts as done
inline constexpr int32_t kErrCaptureNotRunning = -304;     // cancelling counts as done
inline constexpr int32_t kWarningNoImageYet = 300;         // no first frame yet

// Values the driver passes when it captures.
inline constexpr int32_t kImageType = 2;
inline constexpr int32_t kResolution = 500;
inline constexpr uint32_t kCaptureOptions = 3;

using BOOL = int32_t;
using ImageType = int32_t;        // IBSU_ImageType
using ImageResolution = int32_t;  // IBSU_ImageResolution
using ImageFormat = int32_t;      // IBSU_ImageFormat
using FingerCountState = int32_t;
using FingerQualityState = int32_t;

struct SdkVersion {
  char Product[kTextLen];
  char File[kTextLen];
};

struct DeviceDesc {
  char serialNumber[kTextLen];
  char productName[kTextLen];
  char interfaceType[kTextLen];
  char fwVersion[kTextLen];
  char devRevision[kTextLen];
  int32_t handle;
  int32_t IsHandleOpened;
  int32_t IsDeviceLocked;
  char customerString[kTextLen];
};

struct ImageData {
  void* Buffer;
  uint32_t Width;
  uint32_t Height;
  double ResolutionX;
  double ResolutionY;
  double FrameTime;
  int32_t Pitch;
  uint8_t BitsPerPixel;
  ImageFormat Format;
  int32_t IsFinal;
  uint32_t ProcessThres;
};

struct SegmentPosition {
  int16_t x1, y1, x2, y2, x3, y3, x4, y4;
};

static_assert(sizeof(SdkVersion) == 256);
static_assert(offsetof(SdkVersion, File) == 128);
static_assert(sizeof(DeviceDesc) == 780);
static_assert(offsetof(DeviceDesc, fwVersion) == 384);
static_assert(offsetof(DeviceDesc, handle) == 640);
static_assert(offsetof(DeviceDesc, IsDeviceLocked) == 648);
static_assert(offsetof(DeviceDesc, customerString) == 652);
static_assert(sizeof(ImageData) == 64, "a 64-bit platform's layout");
static_assert(offsetof(ImageData, Width) == 8);
static_assert(offsetof(ImageData, ResolutionX) == 16);
static_assert(offsetof(ImageData, FrameTime) == 32);
static_assert(offsetof(ImageData, Pitch) == 40);
static_assert(offsetof(ImageData, BitsPerPixel) == 44);
static_assert(offsetof(ImageData, Format) == 48);
static_assert(offsetof(ImageData, IsFinal) == 52);
static_assert(offsetof(ImageData, ProcessThres) == 56);
static_assert(sizeof(SegmentPosition) == 16);
static_assert(offsetof(SegmentPosition, y4) == 14);

extern "C" {
using GetSDKVersion_fn = int32_t(SdkVersion* version);
using GetDeviceCount_fn = int32_t(int32_t* count);
using GetDeviceDescription_fn = int32_t(int32_t index, DeviceDesc* desc);
using OpenDevice_fn = int32_t(int32_t index, int32_t* handle);
using CloseDevice_fn = int32_t(int32_t handle);
using IsCaptureActive_fn = int32_t(int32_t handle, BOOL* active);
using IsCaptureAvailable_fn = int32_t(int32_t handle, ImageType type, ImageResolution resolution,
                                      BOOL* available);
using BeginCaptureImage_fn = int32_t(int32_t handle, ImageType type, ImageResolution resolution,
                                     uint32_t options);
using BGetImageEx_fn = int32_t(int32_t handle, int32_t* image_status, ImageData* image,
                               ImageType* image_type, int32_t* detected_finger_count,
                               ImageData* segment_images, SegmentPosition* segment_positions,
                               int32_t* segment_count, FingerCountState* finger_count_state,
                               FingerQualityState* qualities, int32_t* quality_count);
using CancelCaptureImage_fn = int32_t(int32_t handle);
}

}  // namespace helvox::devices::scanners::ib::abi
