/* The Integrated Biometrics library (libIBScanUltimate.so) as the simulated
 * library declares it: plain C, written from the record layouts the driver
 * documents (docs/fingerprint.md), independently of the driver's own
 * declarations. tests/devices/abi_check.cpp checks that the two agree. The
 * layouts are those of a 64-bit platform. */
#ifndef SIMSDK_VENDOR_IBSCANULTIMATE_H
#define SIMSDK_VENDOR_IBSCANULTIMATE_H

#include <stdint.h>

#include "tests/simsdk/vendor/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero is success, the errors are negative and the one warning is positive, so a caller can tell
   them apart by sign: -201 is an error, 300 a warning. */
#define IBSU_STATUS_OK 0
#define IBSU_ERR_INVALID_PARAM_VALUE (-1)
#define IBSU_ERR_DEVICE_NOT_FOUND (-201)
#define IBSU_ERR_DEVICE_NOT_INITIALIZED (-204)
#define IBSU_ERR_CAPTURE_STILL_RUNNING (-303)
#define IBSU_ERR_CAPTURE_NOT_RUNNING (-304)
#define IBSU_WRN_NO_IMAGE_YET 300

typedef int32_t IBSU_BOOL;
/* The size of a C enumeration is up to the compiler, so the enumerations are declared as int32_t,
   which fixes them at 32 bits in records and in calls. */
typedef int32_t IBSU_ImageType;         /* 32-bit enumeration */
typedef int32_t IBSU_ImageResolution;   /* 32-bit enumeration */
typedef int32_t IBSU_ImageFormat;       /* 32-bit enumeration */
typedef int32_t IBSU_FingerCountState;  /* 32-bit enumeration */
typedef int32_t IBSU_FingerQualityState; /* 32-bit enumeration */

/* 256 bytes. */
typedef struct IBSU_SdkVersion {
  char Product[128];
  char File[128];
} IBSU_SdkVersion;

/* 780 bytes. */
typedef struct IBSU_DeviceDesc {
  char serialNumber[128];
  char productName[128];
  char interfaceType[128];
  char fwVersion[128];
  char devRevision[128];
  /* Five text fields of 128 bytes come first, so this lies at offset 5 * 128 = 640. */
  int32_t handle;
  int32_t IsHandleOpened;
  int32_t IsDeviceLocked;
  /* Three 4-byte integers after offset 640 put this at 652, and 652 + 128 gives the 780 bytes
     without padding. */
  char customerString[128];
} IBSU_DeviceDesc;

/* 64 bytes. */
typedef struct IBSU_ImageData {
  /* The 8-byte pointer puts Width at offset 8 and gives the record its 8-byte alignment; with
     4-byte pointers the layout checks below would fail. */
  void* Buffer;
  uint32_t Width;
  uint32_t Height;
  double ResolutionX;
  double ResolutionY;
  double FrameTime;
  int32_t Pitch;
  /* This single byte sits at offset 44. The compiler adds three bytes of padding so that the
     4-byte Format starts at 48. */
  uint8_t BitsPerPixel;
  IBSU_ImageFormat Format;
  int32_t IsFinal;
  /* The last field ends at 56 + 4 = 60; four bytes of tail padding round the record up to 64, a
     multiple of its 8-byte alignment. */
  uint32_t ProcessThres;
} IBSU_ImageData;

/* 16 bytes. */
typedef struct IBSU_SegmentPosition {
  /* Four corner points of two 2-byte coordinates each: 8 * 2 = 16 bytes. */
  int16_t x1, y1, x2, y2, x3, y3, x4, y4;
} IBSU_SegmentPosition;

int32_t IBSU_GetSDKVersion(IBSU_SdkVersion* pVerinfo);
int32_t IBSU_GetDeviceCount(int32_t* pDeviceCount);
int32_t IBSU_GetDeviceDescription(int32_t deviceIndex, IBSU_DeviceDesc* pDeviceDesc);
int32_t IBSU_OpenDevice(int32_t deviceIndex, int32_t* pHandle);
int32_t IBSU_CloseDevice(int32_t handle);
int32_t IBSU_IsCaptureActive(int32_t handle, IBSU_BOOL* pIsActive);
int32_t IBSU_IsCaptureAvailable(int32_t handle, IBSU_ImageType imageType,
                                IBSU_ImageResolution imageResolution, IBSU_BOOL* pIsAvailable);
int32_t IBSU_BeginCaptureImage(int32_t handle, IBSU_ImageType imageType,
                               IBSU_ImageResolution imageResolution, uint32_t captureOptions);
/* The int32_t result and the image status are separate answers: the status comes back through
   pImageStatus. The segment and quality arrays each have a count parameter of their own. */
int32_t IBSU_BGetImageEx(int32_t handle, int32_t* pImageStatus, IBSU_ImageData* pImage,
                         IBSU_ImageType* pImageType, int32_t* pDetectedFingerCount,
                         IBSU_ImageData* pSegmentImageArray,
                         IBSU_SegmentPosition* pSegmentPositionArray,
                         int32_t* pSegmentImageArrayCount,
                         IBSU_FingerCountState* pFingerCountState,
                         IBSU_FingerQualityState* pQualityArray, int32_t* pQualityArrayCount);
int32_t IBSU_CancelCaptureImage(int32_t handle);

/* A size check alone would miss two swapped fields of equal size or a shift hidden by padding, so
   offsets are checked as well, mainly where the field type changes. */
SIMSDK_LAYOUT(sizeof(IBSU_SdkVersion) == 256);
SIMSDK_LAYOUT(offsetof(IBSU_SdkVersion, File) == 128);
SIMSDK_LAYOUT(sizeof(IBSU_DeviceDesc) == 780);
SIMSDK_LAYOUT(offsetof(IBSU_DeviceDesc, fwVersion) == 384);
SIMSDK_LAYOUT(offsetof(IBSU_DeviceDesc, handle) == 640);
SIMSDK_LAYOUT(offsetof(IBSU_DeviceDesc, customerString) == 652);
SIMSDK_LAYOUT(sizeof(IBSU_ImageData) == 64);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, Width) == 8);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, ResolutionX) == 16);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, Pitch) == 40);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, BitsPerPixel) == 44);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, Format) == 48);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, IsFinal) == 52);
SIMSDK_LAYOUT(offsetof(IBSU_ImageData, ProcessThres) == 56);
SIMSDK_LAYOUT(sizeof(IBSU_SegmentPosition) == 16);

#ifdef __cplusplus
}
#endif

#endif
