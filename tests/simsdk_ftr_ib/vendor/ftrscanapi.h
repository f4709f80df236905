/* The Futronic scanner library (libScanAPI.so) as the simulated library
 * declares it: plain C, written from the record layouts the driver documents
 * (docs/fingerprint.md), independently of the driver's own declarations.
 * tests/devices/abi_check.cpp checks that the two agree. The vendor's record
 * names begin with two underscores; here they do not, since such names are
 * reserved to the compiler. */
#ifndef SIMSDK_VENDOR_FTRSCANAPI_H
#define SIMSDK_VENDOR_FTRSCANAPI_H

#include <stdint.h>

#include "tests/simsdk/vendor/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t FTR_BOOL;
typedef uint32_t FTR_DWORD;
typedef void* FTRHANDLE;

#define FTR_MAX_INTERFACE_NUMBER 128
/* Interface status of a slot without a scanner. */
#define FTRSCAN_INTERFACE_STATUS_DISCONNECTED 1u
#define FTR_OPTIONS_INVERT_IMAGE 0x40u

#define FTR_ERROR_NO_ERROR 0u
#define FTR_ERROR_WRITE_PROTECT 19u
#define FTR_ERROR_INVALID_PARAMETER 87u
#define FTR_ERROR_PORT_UNREACHABLE 1234u
#define FTR_ERROR_EMPTY_FRAME 4306u

/* 512 bytes. */
typedef struct FTRSCAN_INTERFACES_LIST {
  FTR_DWORD InterfaceStatus[FTR_MAX_INTERFACE_NUMBER];
} FTRSCAN_INTERFACES_LIST;

/* 9 bytes, packed; bytes 5 to 8 are left to the library. */
#pragma pack(push, 1)
typedef struct FTRSCAN_DEVICE_INFO {
  FTR_DWORD dwStructSize;
  uint8_t byDeviceCompatibility;
  uint8_t byReserved[4];
} FTRSCAN_DEVICE_INFO;
#pragma pack(pop)

/* 8 bytes. */
typedef struct FTRSCAN_VERSION {
  uint16_t wMajorVersionHi;
  uint16_t wMajorVersionLo;
  uint16_t wMinorVersionHi;
  uint16_t wMinorVersionLo;
} FTRSCAN_VERSION;

/* 28 bytes. */
typedef struct FTRSCAN_VERSION_INFO {
  FTR_DWORD dwVersionInfoSize;
  FTRSCAN_VERSION APIVersion;
  FTRSCAN_VERSION HardwareVersion;
  FTRSCAN_VERSION FirmwareVersion;
} FTRSCAN_VERSION_INFO;

/* 12 bytes. */
typedef struct FTRSCAN_IMAGE_SIZE {
  int32_t nWidth;
  int32_t nHeight;
  int32_t nImageSize;
} FTRSCAN_IMAGE_SIZE;

FTR_BOOL ftrScanGetInterfaces(FTRSCAN_INTERFACES_LIST* pInterfaceList);
FTRHANDLE ftrScanOpenDeviceOnInterface(int nInterface);
void ftrScanCloseDevice(FTRHANDLE ftrHandle);
FTR_BOOL ftrScanGetDeviceInfo(FTRHANDLE ftrHandle, FTRSCAN_DEVICE_INFO* pDeviceInfo);
FTR_BOOL ftrScanGetVersion(FTRHANDLE ftrHandle, FTRSCAN_VERSION_INFO* pVersionInfo);
FTR_BOOL ftrScanGetImageSize(FTRHANDLE ftrHandle, FTRSCAN_IMAGE_SIZE* pImageSize);
FTR_BOOL ftrScanRestore7Bytes(FTRHANDLE ftrHandle, uint8_t* pBuffer);
FTR_BOOL ftrScanSave7Bytes(FTRHANDLE ftrHandle, uint8_t* pBuffer);
FTR_BOOL ftrScanSetOptions(FTRHANDLE ftrHandle, FTR_DWORD dwMask, FTR_DWORD dwFlags);
FTR_BOOL ftrScanIsFingerPresent(FTRHANDLE ftrHandle, void* pFrameParameters);
FTR_BOOL ftrScanGetFrame(FTRHANDLE ftrHandle, void* pBuffer, void* pFrameParameters);
FTR_DWORD ftrScanGetLastError(void);

SIMSDK_LAYOUT(sizeof(FTRSCAN_INTERFACES_LIST) == 512);
SIMSDK_LAYOUT(sizeof(FTRSCAN_DEVICE_INFO) == 9);
SIMSDK_LAYOUT(offsetof(FTRSCAN_DEVICE_INFO, byDeviceCompatibility) == 4);
SIMSDK_LAYOUT(sizeof(FTRSCAN_VERSION) == 8);
SIMSDK_LAYOUT(sizeof(FTRSCAN_VERSION_INFO) == 28);
SIMSDK_LAYOUT(offsetof(FTRSCAN_VERSION_INFO, APIVersion) == 4);
SIMSDK_LAYOUT(offsetof(FTRSCAN_VERSION_INFO, HardwareVersion) == 12);
SIMSDK_LAYOUT(offsetof(FTRSCAN_VERSION_INFO, FirmwareVersion) == 20);
SIMSDK_LAYOUT(sizeof(FTRSCAN_IMAGE_SIZE) == 12);
SIMSDK_LAYOUT(offsetof(FTRSCAN_IMAGE_SIZE, nImageSize) == 8);

#ifdef __cplusplus
}
#endif

#endif
