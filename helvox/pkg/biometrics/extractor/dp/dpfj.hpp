// Our declarations of the DigitalPersona feature-extraction library
// (libdpfj.so.3): format codes and the types of the functions the extractor
// resolves at load time. The library is never linked; see api.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helvox::biometrics::extractor::dp::abi {

inline constexpr const char* kLibraryName = "libdpfj.so.3";

inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kMoreData = 0x05BA000D;            // more templates needed
inline constexpr int32_t kEnrollmentNotStarted = 0x05BA012E;  // no enrollment under way

// ISO/IEC 19794-2 minutiae template (FMD).
inline constexpr int32_t kFmdIso19794_2 = 0x01010001;
// ISO/IEC 19794-4 finger image record (FID).
inline constexpr int32_t kFidIso19794_4 = 0x01010007;
// CBEFF product identifier passed with raw images.
inline constexpr uint32_t kCbeffId = 0x0101;
// Finger position passed with raw images (unknown).
inline constexpr int32_t kFingerPosition = 0;
// Largest template the library makes, in bytes.
inline constexpr size_t kMaxFmdSize = 1562;

extern "C" {
using create_fmd_from_raw_fn = int32_t(const uint8_t* image_data, uint32_t image_size,
                                       uint32_t image_width, uint32_t image_height,
                                       uint32_t image_dpi, int32_t finger_pos, uint32_t cbeff_id,
                                       int32_t fmd_type, uint8_t* fmd, uint32_t* fmd_size);
using create_fmd_from_fid_fn = int32_t(int32_t fid_type, const uint8_t* fid, uint32_t fid_size,
                                       int32_t fmd_type, uint8_t* fmd, uint32_t* fmd_size);
using start_enrollment_fn = int32_t(int32_t fmd_type);
using add_to_enrollment_fn = int32_t(int32_t fmd_type, const uint8_t* fmd, uint32_t fmd_size,
                                     uint32_t fmd_view_idx);
using create_enrollment_fmd_fn = int32_t(uint8_t* fmd, uint32_t* fmd_size);
using finish_enrollment_fn = int32_t();
}

}  // namespace helvox::biometrics::extractor::dp::abi
