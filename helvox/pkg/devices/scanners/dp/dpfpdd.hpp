// Our declarations of the DigitalPersona device-access library
// (libdpfpdd.so.3): the records the driver exchanges with it, laid out as the
// library expects (sizes and member offsets are checked below), and the
// types of the functions the driver resolves at load time. The library is
// never linked; see api.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helvox::devices::scanners::dp::abi {

inline constexpr const char* kLibraryName = "libdpfpdd.so.3";

// Result codes the driver acts on.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kMoreData = 0x05BA000D;  // the buffer offered is too small

// Capture quality value reported for a cancelled capture.
inline constexpr uint32_t kQualityCanceled = 2;
// Capture time-out meaning "wait without limit".
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
// Modality and technology values of dpfpdd_dev_info.
inline constexpr uint32_t kModalitySwipe = 1, kModalityArea = 2;
inline constexpr uint32_t kTechOptical = 1, kTechCapacitive = 2, kTechThermal = 3,
                          kTechPressure = 4;

inline constexpr size_t kNameLen = 1024;
inline constexpr size_t kTextLen = 128;
inline constexpr size_t kCapsResolutions = 10;  // resolutions in the 88-byte record

struct ver_info {
  int32_t major;
  int32_t minor;
  int32_t maintenance;
};

struct version {
  uint32_t size;
  ver_info lib_ver;
  ver_info api_ver;
};

struct hw_descr {
  char vendor_name[kTextLen];
  char product_name[kTextLen];
  char serial_num[kTextLen];
};

struct hw_id {
  uint16_t vendor_id;
  uint16_t product_id;
};

struct hw_version {
  ver_info hw_ver;
  ver_info fw_ver;
  uint16_t bcd_revision;  // not read by the driver
};

struct dev_info {
  uint32_t size;
  char name[kNameLen];
  hw_descr descr;
  hw_id id;
  hw_version ver;
  uint32_t modality;
  uint32_t technology;
};

// The 88-byte form; the library may ask for a larger record with more
// resolutions, which the driver reads as bytes (see resolution_offset).
struct dev_caps {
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
  uint32_t resolutions[kCapsResolutions];
};

struct capture_param {
  uint32_t size;
  uint32_t image_fmt;
  uint32_t image_proc;
  uint32_t image_res;
};

struct image_info {
  uint32_t size;
  uint32_t width;
  uint32_t height;
  uint32_t res;
  uint32_t bpp;
};

struct capture_result {
  uint32_t size;
  int32_t success;
  uint32_t quality;
  uint32_t score;
  image_info info;
};

// Opaque reader handle.
struct dev_struct;
using DEV = dev_struct*;

static_assert(sizeof(version) == 28);
static_assert(offsetof(version, lib_ver) == 4);
static_assert(sizeof(dev_info) == 1452);
static_assert(offsetof(dev_info, name) == 4);
static_assert(offsetof(dev_info, descr) == 1028);
static_assert(offsetof(hw_descr, product_name) == 128 && offsetof(hw_descr, serial_num) == 256);
static_assert(offsetof(dev_info, id) == 1412);
static_assert(offsetof(dev_info, ver) == 1416);
static_assert(offsetof(hw_version, fw_ver) == 12 && offsetof(hw_version, bcd_revision) == 24);
static_assert(sizeof(hw_version) == 28);
static_assert(offsetof(dev_info, modality) == 1444);
static_assert(offsetof(dev_info, technology) == 1448);
static_assert(sizeof(dev_caps) == 88);
static_assert(offsetof(dev_caps, indicator_type) == 28);
static_assert(offsetof(dev_caps, resolution_cnt) == 44);
static_assert(offsetof(dev_caps, resolutions) == 48);
static_assert(sizeof(capture_param) == 16);
static_assert(offsetof(capture_param, image_res) == 12);
static_assert(sizeof(image_info) == 20);
static_assert(sizeof(capture_result) == 36);
static_assert(offsetof(capture_result, quality) == 8);
static_assert(offsetof(capture_result, info) == 16);

// Byte offset of resolutions[i] in a capabilities record of any size.
constexpr size_t resolution_offset(size_t i) { return offsetof(dev_caps, resolutions) + 4 * i; }

// The functions, as the driver calls them.
extern "C" {
using init_fn = int32_t();
using exit_fn = int32_t();
using version_fn = int32_t(version* ver);
using query_devices_fn = int32_t(uint32_t* dev_cnt, dev_info* dev_infos);
using open_fn = int32_t(char* dev_name, DEV* pdev);
using close_fn = int32_t(DEV dev);
using get_device_capabilities_fn = int32_t(DEV dev, dev_caps* caps);
using capture_fn = int32_t(DEV dev, capture_param* param, uint32_t timeout_ms,
                           capture_result* result, uint32_t* image_size, uint8_t* image_data);
using cancel_fn = int32_t(DEV dev);
using reset_fn = int32_t(DEV dev);
}

}  // namespace helvox::devices::scanners::dp::abi
