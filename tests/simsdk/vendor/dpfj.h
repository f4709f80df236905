/* The DigitalPersona feature-extraction library (libdpfj.so.3) as the
 * simulated library declares it: plain C, written from the calls the
 * extractor documents, independently of the extractor's own declarations.
 * tests/devices/abi_check.cpp checks that the two agree. */
#ifndef SIMSDK_VENDOR_DPFJ_H
#define SIMSDK_VENDOR_DPFJ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DPFJ_SUCCESS 0
#define DPFJ_E_MORE_DATA 0x05BA000D
#define DPFJ_E_INVALID_PARAMETER 0x05BA0014
#define DPFJ_E_INVALID_FID 0x05BA0065
#define DPFJ_E_INVALID_FMD 0x05BA00C9
#define DPFJ_E_ENROLLMENT_IN_PROGRESS 0x05BA012D
#define DPFJ_E_ENROLLMENT_NOT_STARTED 0x05BA012E
#define DPFJ_E_ENROLLMENT_NOT_READY 0x05BA012F

#define DPFJ_FMD_ISO_19794_2_2005 0x01010001
#define DPFJ_FID_ISO_19794_4_2005 0x01010007

int32_t dpfj_create_fmd_from_raw(const uint8_t* image_data, uint32_t image_size,
                                 uint32_t image_width, uint32_t image_height, uint32_t image_dpi,
                                 int32_t finger_pos, uint32_t cbeff_id, int32_t fmd_type,
                                 uint8_t* fmd, uint32_t* fmd_size);
int32_t dpfj_create_fmd_from_fid(int32_t fid_type, const uint8_t* fid, uint32_t fid_size,
                                 int32_t fmd_type, uint8_t* fmd, uint32_t* fmd_size);
int32_t dpfj_start_enrollment(int32_t fmd_type);
int32_t dpfj_add_to_enrollment(int32_t fmd_type, const uint8_t* fmd, uint32_t fmd_size,
                               uint32_t fmd_view_idx);
int32_t dpfj_create_enrollment_fmd(uint8_t* fmd, uint32_t* fmd_size);
int32_t dpfj_finish_enrollment(void);

#ifdef __cplusplus
}
#endif

#endif
