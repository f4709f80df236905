/* The DigitalPersona device-access library (libdpfpdd.so.3) as the simulated
 * library declares it: plain C, written from the record layouts the driver
 * documents (docs/fingerprint.md), independently of the driver's own
 * declarations. tests/devices/abi_check.cpp checks that the two agree. */
#ifndef SIMSDK_VENDOR_DPFPDD_H
#define SIMSDK_VENDOR_DPFPDD_H

#include <stdint.h>

#include "tests/simsdk/vendor/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DPFPDD_SUCCESS 0
#define DPFPDD_E_NOT_IMPLEMENTED 0x05BA000A
#define DPFPDD_E_FAILURE 0x05BA000B
#define DPFPDD_E_NO_DATA 0x05BA000C
#define DPFPDD_E_MORE_DATA 0x05BA000D
#define DPFPDD_E_INVALID_PARAMETER 0x05BA0014
#define DPFPDD_E_INVALID_DEVICE 0x05BA0015
#define DPFPDD_E_DEVICE_BUSY 0x05BA001E
#define DPFPDD_E_DEVICE_FAILURE 0x05BA001F

/* Capture quality values the simulation reports. */
#define DPFPDD_QUALITY_GOOD 0u
#define DPFPDD_QUALITY_TIMED_OUT 1u
#define DPFPDD_QUALITY_CANCELED 2u

#define DPFPDD_TIMEOUT_INFINITE 0xFFFFFFFFu

#define DPFPDD_HW_MODALITY_SWIPE 1u
#define DPFPDD_HW_MODALITY_AREA 2u
#define DPFPDD_HW_TECHNOLOGY_OPTICAL 1u

typedef struct dpfpdd_ver_info {
  int32_t major;
  int32_t minor;
  int32_t maintenance;
} dpfpdd_ver_info;

/* 28 bytes. A tag only: the function dpfpdd_version takes the plain name. */
struct dpfpdd_version {
  uint32_t size;
  dpfpdd_ver_info lib_ver;
  dpfpdd_ver_info api_ver;
};

typedef struct dpfpdd_hw_descr {
  char vendor_name[128];
  char product_name[128];
  char serial_num[128];
} dpfpdd_hw_descr;

typedef struct dpfpdd_hw_id {
  uint16_t vendor_id;
  uint16_t product_id;
} dpfpdd_hw_id;

/* The two versions and a 16-bit revision, padded to 28 bytes: the 4 bytes
 * of dpfpdd_dev_info beyond its listed members (see docs/fingerprint.md). */
typedef struct dpfpdd_hw_version {
  dpfpdd_ver_info hw_ver;
  dpfpdd_ver_info fw_ver;
  uint16_t bcd_revision;
} dpfpdd_hw_version;

/* 1452 bytes. */
typedef struct dpfpdd_dev_info {
  uint32_t size;
  char name[1024];
  dpfpdd_hw_descr descr;
  dpfpdd_hw_id id;
  dpfpdd_hw_version ver;
  uint32_t modality;
  uint32_t technology;
} dpfpdd_dev_info;

/* 88 bytes with 10 resolutions; the library may ask for a larger record. */
typedef struct dpfpdd_dev_caps {
  uint32_t size;
  uint32_t can_capture_image;
  uint32_t can_stream_image;
  uint32_t can_extract_features;
  uint32_t can_match;
  uint32_t can_identify;
  uint32_t has_fp_storage;
  uint32_t indicator_type;
  uint32_t has_pwr_mgmt;
  uint32_t has_calibration;
  uint32_t piv_compliant;
  uint32_t resolution_cnt;
  uint32_t resolutions[10];
} dpfpdd_dev_caps;

/* 16 bytes. */
typedef struct dpfpdd_capture_param {
  uint32_t size;
  uint32_t image_fmt;
  uint32_t image_proc;
  uint32_t image_res;
} dpfpdd_capture_param;

/* 20 bytes. */
typedef struct dpfpdd_image_info {
  uint32_t size;
  uint32_t width;
  uint32_t height;
  uint32_t res;
  uint32_t bpp;
} dpfpdd_image_info;

/* 36 bytes; `score` sits before `info` (see docs/fingerprint.md). */
typedef struct dpfpdd_capture_result {
  uint32_t size;
  int32_t success;
  uint32_t quality;
  uint32_t score;
  dpfpdd_image_info info;
} dpfpdd_capture_result;

typedef struct dpfpdd_dev_struct* DPFPDD_DEV;

int32_t dpfpdd_init(void);
int32_t dpfpdd_exit(void);
int32_t dpfpdd_version(struct dpfpdd_version* ver);
int32_t dpfpdd_query_devices(uint32_t* dev_cnt, dpfpdd_dev_info* dev_infos);
int32_t dpfpdd_open(char* dev_name, DPFPDD_DEV* pdev);
int32_t dpfpdd_close(DPFPDD_DEV dev);
int32_t dpfpdd_get_device_capabilities(DPFPDD_DEV dev, dpfpdd_dev_caps* caps);
int32_t dpfpdd_capture(DPFPDD_DEV dev, dpfpdd_capture_param* capture_parm, uint32_t timeout_cnt,
                       dpfpdd_capture_result* capture_result, uint32_t* image_size,
                       uint8_t* image_data);
int32_t dpfpdd_cancel(DPFPDD_DEV dev);
int32_t dpfpdd_reset(DPFPDD_DEV dev);

SIMSDK_LAYOUT(sizeof(struct dpfpdd_version) == 28);
SIMSDK_LAYOUT(offsetof(struct dpfpdd_version, lib_ver) == 4);
SIMSDK_LAYOUT(offsetof(struct dpfpdd_version, api_ver) == 16);
SIMSDK_LAYOUT(sizeof(dpfpdd_dev_info) == 1452);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, name) == 4);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, descr) == 1028);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, descr.serial_num) == 1284);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, id) == 1412);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, ver.hw_ver) == 1416);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, ver.fw_ver) == 1428);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, modality) == 1444);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_info, technology) == 1448);
SIMSDK_LAYOUT(sizeof(dpfpdd_dev_caps) == 88);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_caps, indicator_type) == 28);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_caps, resolution_cnt) == 44);
SIMSDK_LAYOUT(offsetof(dpfpdd_dev_caps, resolutions) == 48);
SIMSDK_LAYOUT(sizeof(dpfpdd_capture_param) == 16);
SIMSDK_LAYOUT(sizeof(dpfpdd_image_info) == 20);
SIMSDK_LAYOUT(sizeof(dpfpdd_capture_result) == 36);
SIMSDK_LAYOUT(offsetof(dpfpdd_capture_result, quality) == 8);
SIMSDK_LAYOUT(offsetof(dpfpdd_capture_result, score) == 12);
SIMSDK_LAYOUT(offsetof(dpfpdd_capture_result, info) == 16);

#ifdef __cplusplus
}
#endif

#endif
