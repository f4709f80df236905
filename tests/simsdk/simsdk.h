/* Control functions of the simulated DigitalPersona libraries built for the
 * tests (libdpfpdd.so.3 and libdpfj.so.3 in <build>/simsdk). Besides the
 * vendor functions the drivers call, each library exports these; a test
 * resolves them from the loaded library (dlsym) and scripts the simulation:
 * readers present, results injected per call, fingers put on the reader.
 * Both libraries keep a log of the vendor calls made, one line per call. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- libdpfpdd.so.3 */

/* Back to the start: no readers, version 1.2.3, an 88-byte capabilities
 * record that can capture at 500 dpi, 320x360 images at 500 dpi and 8 bpp,
 * nothing injected, an empty call log, no open handle. */
void simdp_reset(void);
/* A reader present from now on; `info` is a dpfpdd_dev_info record. */
void simdp_add_reader(const void* info);
/* Every reader is unplugged (open handles stay, as the library keeps them). */
void simdp_unplug_all(void);
/* Every dpfpdd_open from now on takes `ms` milliseconds (outside the
 * library's lock, so two opens can overlap). */
void simdp_delay_open(int ms);
/* A reader that appears right after the next query that reports
 * "more data" (plugged in between the two calls of an enumeration). */
void simdp_plug_after_query(const void* info);
void simdp_set_version(int32_t major, int32_t minor, int32_t maintenance);
/* The capabilities record handed out (any size >= 88; its first four bytes,
 * the size member, are set to `bytes`). */
void simdp_set_caps(const void* record, uint32_t bytes);
/* Size and properties of captured images (8-bit grey ridge patterns). */
void simdp_set_image(uint32_t width, uint32_t height, uint32_t res, uint32_t bpp);
/* The next call of `function` (e.g. "dpfpdd_open") returns `result` and does
 * nothing else; several injections for one function are used in order. */
void simdp_inject(const char* function, int32_t result);
/* Puts a finger on the reader: the blocked capture (or the next one) ends
 * with this outcome; `success` 1 delivers an image. */
void simdp_finger(int32_t success, uint32_t quality);
/* A finger lies on the reader (1) until it is lifted (0): every capture that
 * waits for a finger meanwhile, also one with a time-out, takes an image of
 * it at once; a capture with a time-out and no finger ends with success 0
 * and quality DPFPDD_QUALITY_TIMED_OUT. Each 0 -> 1 is a new placement. */
void simdp_finger_on(int on);
/* The placement (1, 2, ...) the last image of a lying finger was taken of. */
int simdp_last_placement(void);
/* Misuses seen since the reset: a handle closed under a blocked capture, a
 * call with a handle that is not open (also a second close). */
int simdp_faults(void);
/* Waits up to `timeout_ms` for a capture to block waiting for a finger;
 * 1 when one does. */
int simdp_wait_blocked(int timeout_ms);
/* The next dpfpdd_capture call waits `ms` milliseconds before it does
 * anything (a capture that the driver has started and the library has not
 * seen yet). */
void simdp_delay_next_capture(int ms);
/* Handles opened and not closed. */
int simdp_open_handles(void);
/* The call log, lines separated by '\n', copied into `out` (at most `cap`
 * bytes, NUL-terminated); returns the log's full length. */
size_t simdp_call_log(char* out, size_t cap);

/* ---- libdpfj.so.3 */

/* Back to the start: no enrollment open, 4 templates needed, nothing
 * injected, an empty call log. */
void simdpfj_reset(void);
/* Templates an enrollment needs before the enrollment template can be made. */
void simdpfj_set_enroll_needed(uint32_t n);
void simdpfj_inject(const char* function, int32_t result);
size_t simdpfj_call_log(char* out, size_t cap);

#ifdef __cplusplus
}
#endif
