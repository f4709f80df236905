// The drivers' declarations of the vendor libraries against the simulated
// libraries' own (plain C, tests/simsdk*/vendor): both are written from the
// same record layouts, separately, so a size, offset or signature that one of
// them gets wrong fails to compile here instead of passing every test on
// both sides. Everything here is checked by the compiler.
#include <cstddef>
#include <type_traits>

#include "helvox/pkg/biometrics/extractor/dp/dpfj.hpp"
#include "helvox/pkg/devices/scanners/dp/dpfpdd.hpp"
#include "helvox/pkg/devices/scanners/futronic/scanapi.hpp"
#include "helvox/pkg/devices/scanners/ib/ibscanultimate.hpp"
#include "tests/simsdk/vendor/dpfj.h"
#include "tests/simsdk/vendor/dpfpdd.h"
#include "tests/simsdk_ftr_ib/vendor/ftrscanapi.h"
#include "tests/simsdk_ftr_ib/vendor/ibscanultimate.h"

namespace {

// What a parameter looks like to the library: scalars as they are, records
// by their size, opaque handles as untyped pointers.
template <size_t N>
struct Bytes {};

// The general case leaves a type as it is. Scalars, void pointers and pointers to scalars
// therefore have to match exactly on both sides; uint32_t* against int32_t* is a mismatch.
template <typename T>
struct Shape {
  using type = T;
};
// Inside the requires-expression, sizeof on an incomplete type gives false instead of an error.
// That tells a record with a definition from a handle type that is only declared. The answer must
// not change within the program: completing a type after it was first asked about makes the
// program ill-formed, and the compiler need not say so.
template <typename T>
concept CompleteRecord = std::is_class_v<T> && requires { sizeof(T); };
// Bytes<N> is a different type for each size, so two records with different names match exactly
// when their sizes do: an 88-byte record becomes Bytes<88>* on either side. The fields inside are
// not looked at here, which is why the offsets are asserted separately.
template <CompleteRecord T>
struct Shape<T*> {
  using type = Bytes<sizeof(T)>*;
};
// A pointer to a const record also fits the specialisation above, with T deduced as const. This
// one is more specialised and wins; without it the const would be lost, and an input record would
// match an output record.
template <CompleteRecord T>
struct Shape<const T*> {
  using type = const Bytes<sizeof(T)>*;
};
// A class without a definition has no size to compare, so a pointer to it counts as void*. This
// lets a typed handle on one side match an untyped one on the other. A const on the handle type is
// dropped as well.
template <typename T>
  requires(std::is_class_v<T> && !CompleteRecord<T>)
struct Shape<T*> {
  using type = void*;
};

// Where the library stores a handle it hands out.
template <typename T>
  requires(std::is_class_v<T> && !CompleteRecord<T>)
struct Shape<T**> {
  using type = void**;
};

// Left without a definition on purpose of the check: an argument that is not a plain function
// type, such as a function pointer, fails to compile instead of being compared.
template <typename F>
struct Signature;
// Rebuilds the function type from the shapes of its parts, so int32_t(dev_caps*) turns into
// int32_t(Bytes<88>*). The return type goes through Shape too, which treats a returned handle like
// one that is passed in.
template <typename R, typename... A>
struct Signature<R(A...)> {
  using type = typename Shape<R>::type(typename Shape<A>::type...);
};

// The rebuilt types must be identical; no conversion is considered, so a 32-bit parameter against
// a 64-bit one fails. The library's functions are named only inside decltype, which is not
// evaluated, so nothing has to be linked for these checks.
template <typename Ours, typename Theirs>
constexpr bool kSameCall =
    std::is_same_v<typename Signature<Ours>::type, typename Signature<Theirs>::type>;

namespace dp = helvox::devices::scanners::dp::abi;
namespace dpfj = helvox::biometrics::extractor::dp::abi;
namespace ftr = helvox::devices::scanners::futronic::abi;
namespace ib = helvox::devices::scanners::ib::abi;

// Equal sizes do not prove equal layouts, since two swapped fields of the same width leave sizeof
// unchanged. The member may be a path such as descr.vendor_name, counted from the start of the
// outer record, and both sides must spell it alike. The path is also the text shown when the
// assertion fails.
#define SAME_OFFSET(ours, theirs, member) \
  static_assert(offsetof(ours, member) == offsetof(theirs, member), #member)

// libdpfpdd.so.3
static_assert(sizeof(dp::version) == sizeof(struct dpfpdd_version));
// The word struct is needed because dpfpdd_version also names a function, which hides the type's
// plain name.
SAME_OFFSET(dp::version, struct dpfpdd_version, lib_ver);
static_assert(sizeof(dp::dev_info) == sizeof(dpfpdd_dev_info));
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, name);
// Reaching into descr, id and ver checks the layout of the inner records along with their place in
// dev_info.
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, descr.vendor_name);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, descr.product_name);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, descr.serial_num);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, id.vendor_id);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, id.product_id);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, ver.hw_ver);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, ver.fw_ver);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, modality);
SAME_OFFSET(dp::dev_info, dpfpdd_dev_info, technology);
static_assert(sizeof(dp::dev_caps) == sizeof(dpfpdd_dev_caps));
SAME_OFFSET(dp::dev_caps, dpfpdd_dev_caps, can_capture_image);
SAME_OFFSET(dp::dev_caps, dpfpdd_dev_caps, indicator_type);
SAME_OFFSET(dp::dev_caps, dpfpdd_dev_caps, piv_compliant);
SAME_OFFSET(dp::dev_caps, dpfpdd_dev_caps, resolution_cnt);
// A reader with more resolutions than the record holds needs a longer record, so the start of this
// array has to agree as well as the total size.
SAME_OFFSET(dp::dev_caps, dpfpdd_dev_caps, resolutions);
static_assert(sizeof(dp::capture_param) == sizeof(dpfpdd_capture_param));
SAME_OFFSET(dp::capture_param, dpfpdd_capture_param, image_fmt);
SAME_OFFSET(dp::capture_param, dpfpdd_capture_param, image_proc);
SAME_OFFSET(dp::capture_param, dpfpdd_capture_param, image_res);
static_assert(sizeof(dp::capture_result) == sizeof(dpfpdd_capture_result));
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, success);
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, quality);
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, info.width);
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, info.height);
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, info.res);
SAME_OFFSET(dp::capture_result, dpfpdd_capture_result, info.bpp);
// The driver's _fn names have to be function types and not pointers to functions, because
// Signature accepts nothing else.
static_assert(kSameCall<dp::init_fn, decltype(dpfpdd_init)>);
static_assert(kSameCall<dp::exit_fn, decltype(dpfpdd_exit)>);
static_assert(kSameCall<dp::version_fn, decltype(dpfpdd_version)>);
static_assert(kSameCall<dp::query_devices_fn, decltype(dpfpdd_query_devices)>);
static_assert(kSameCall<dp::open_fn, decltype(dpfpdd_open)>);
static_assert(kSameCall<dp::close_fn, decltype(dpfpdd_close)>);
static_assert(kSameCall<dp::get_device_capabilities_fn, decltype(dpfpdd_get_device_capabilities)>);
static_assert(kSameCall<dp::capture_fn, decltype(dpfpdd_capture)>);
static_assert(kSameCall<dp::cancel_fn, decltype(dpfpdd_cancel)>);
static_assert(kSameCall<dp::reset_fn, decltype(dpfpdd_reset)>);

// libdpfj.so.3
static_assert(kSameCall<dpfj::create_fmd_from_raw_fn, decltype(dpfj_create_fmd_from_raw)>);
static_assert(kSameCall<dpfj::create_fmd_from_fid_fn, decltype(dpfj_create_fmd_from_fid)>);
static_assert(kSameCall<dpfj::start_enrollment_fn, decltype(dpfj_start_enrollment)>);
static_assert(kSameCall<dpfj::add_to_enrollment_fn, decltype(dpfj_add_to_enrollment)>);
static_assert(kSameCall<dpfj::create_enrollment_fmd_fn, decltype(dpfj_create_enrollment_fmd)>);
static_assert(kSameCall<dpfj::finish_enrollment_fn, decltype(dpfj_finish_enrollment)>);
// A wrong format constant would still fit every signature, so the values themselves are compared.
static_assert(dpfj::kFmdIso19794_2 == DPFJ_FMD_ISO_19794_2_2005);
static_assert(dpfj::kFidIso19794_4 == DPFJ_FID_ISO_19794_4_2005);

// libScanAPI.so
static_assert(sizeof(ftr::FTRSCAN_INTERFACES_LIST) == sizeof(FTRSCAN_INTERFACES_LIST));
static_assert(sizeof(ftr::FTRSCAN_DEVICE_INFO) == sizeof(FTRSCAN_DEVICE_INFO));
SAME_OFFSET(ftr::FTRSCAN_DEVICE_INFO, FTRSCAN_DEVICE_INFO, byDeviceCompatibility);
static_assert(sizeof(ftr::FTRSCAN_VERSION_INFO) == sizeof(FTRSCAN_VERSION_INFO));
// Fields from both the hardware and the firmware part are taken, so a shift of either part inside
// the record shows up.
SAME_OFFSET(ftr::FTRSCAN_VERSION_INFO, FTRSCAN_VERSION_INFO, HardwareVersion.wMajorVersionHi);
SAME_OFFSET(ftr::FTRSCAN_VERSION_INFO, FTRSCAN_VERSION_INFO, HardwareVersion.wMinorVersionHi);
SAME_OFFSET(ftr::FTRSCAN_VERSION_INFO, FTRSCAN_VERSION_INFO, FirmwareVersion.wMajorVersionLo);
static_assert(sizeof(ftr::FTRSCAN_IMAGE_SIZE) == sizeof(FTRSCAN_IMAGE_SIZE));
SAME_OFFSET(ftr::FTRSCAN_IMAGE_SIZE, FTRSCAN_IMAGE_SIZE, nHeight);
SAME_OFFSET(ftr::FTRSCAN_IMAGE_SIZE, FTRSCAN_IMAGE_SIZE, nImageSize);
static_assert(kSameCall<ftr::GetInterfaces_fn, decltype(ftrScanGetInterfaces)>);
static_assert(kSameCall<ftr::OpenDeviceOnInterface_fn, decltype(ftrScanOpenDeviceOnInterface)>);
static_assert(kSameCall<ftr::CloseDevice_fn, decltype(ftrScanCloseDevice)>);
static_assert(kSameCall<ftr::GetDeviceInfo_fn, decltype(ftrScanGetDeviceInfo)>);
static_assert(kSameCall<ftr::GetVersion_fn, decltype(ftrScanGetVersion)>);
static_assert(kSameCall<ftr::GetImageSize_fn, decltype(ftrScanGetImageSize)>);
static_assert(kSameCall<ftr::Restore7Bytes_fn, decltype(ftrScanRestore7Bytes)>);
static_assert(kSameCall<ftr::Save7Bytes_fn, decltype(ftrScanSave7Bytes)>);
static_assert(kSameCall<ftr::SetOptions_fn, decltype(ftrScanSetOptions)>);
static_assert(kSameCall<ftr::IsFingerPresent_fn, decltype(ftrScanIsFingerPresent)>);
static_assert(kSameCall<ftr::GetFrame_fn, decltype(ftrScanGetFrame)>);
static_assert(kSameCall<ftr::GetLastError_fn, decltype(ftrScanGetLastError)>);

// libIBScanUltimate.so
static_assert(sizeof(ib::SdkVersion) == sizeof(IBSU_SdkVersion));
static_assert(sizeof(ib::DeviceDesc) == sizeof(IBSU_DeviceDesc));
SAME_OFFSET(ib::DeviceDesc, IBSU_DeviceDesc, productName);
SAME_OFFSET(ib::DeviceDesc, IBSU_DeviceDesc, fwVersion);
static_assert(sizeof(ib::ImageData) == sizeof(IBSU_ImageData));
SAME_OFFSET(ib::ImageData, IBSU_ImageData, Buffer);
SAME_OFFSET(ib::ImageData, IBSU_ImageData, Width);
SAME_OFFSET(ib::ImageData, IBSU_ImageData, Height);
SAME_OFFSET(ib::ImageData, IBSU_ImageData, ResolutionX);
SAME_OFFSET(ib::ImageData, IBSU_ImageData, BitsPerPixel);
SAME_OFFSET(ib::ImageData, IBSU_ImageData, IsFinal);
static_assert(sizeof(ib::SegmentPosition) == sizeof(IBSU_SegmentPosition));
static_assert(kSameCall<ib::GetSDKVersion_fn, decltype(IBSU_GetSDKVersion)>);
static_assert(kSameCall<ib::GetDeviceCount_fn, decltype(IBSU_GetDeviceCount)>);
static_assert(kSameCall<ib::GetDeviceDescription_fn, decltype(IBSU_GetDeviceDescription)>);
static_assert(kSameCall<ib::OpenDevice_fn, decltype(IBSU_OpenDevice)>);
static_assert(kSameCall<ib::CloseDevice_fn, decltype(IBSU_CloseDevice)>);
static_assert(kSameCall<ib::IsCaptureActive_fn, decltype(IBSU_IsCaptureActive)>);
static_assert(kSameCall<ib::IsCaptureAvailable_fn, decltype(IBSU_IsCaptureAvailable)>);
static_assert(kSameCall<ib::BeginCaptureImage_fn, decltype(IBSU_BeginCaptureImage)>);
static_assert(kSameCall<ib::BGetImageEx_fn, decltype(IBSU_BGetImageEx)>);
static_assert(kSameCall<ib::CancelCaptureImage_fn, decltype(IBSU_CancelCaptureImage)>);

// The shape comparison itself tells records of different sizes apart.
static_assert(!kSameCall<int32_t(Bytes<1>*), int32_t(dpfpdd_dev_caps*)>);
// The two calls take different parameters. If the comparison ever came out true for everything,
// all the checks above would pass without proving anything, and this line would fail.
static_assert(!kSameCall<dp::capture_fn, decltype(dpfpdd_get_device_capabilities)>);

}  // namespace
