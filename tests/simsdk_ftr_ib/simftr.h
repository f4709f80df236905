/* Control functions of the simulated Futronic scanner library built for the
 * tests (libScanAPI.so in <build>/simsdk_ftr_ib). Besides the vendor
 * functions the driver calls it exports these; a test resolves them from the
 * loaded library (dlsym) and scripts the simulation: scanners on interface
 * slots, their user memory, fingers, injected failures. The library keeps a
 * log of the vendor calls made, one line per call (ftrScanGetLastError is not
 * logged). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct simftr_scanner {
  /* Names the scanner's user memory (its file, see simftr_set_memory_dir). */
  char name[32];
  uint8_t compatibility;
  uint16_t api_version[4], hardware_version[4], firmware_version[4];
  int32_t width, height, image_size;
};

/* Back to the start: no scanners, nothing injected, an empty call log, no
 * open handle, in-process memories forgotten; user memories are kept in
 * files below $SIMFTR_MEMORY_DIR when that is set, else in the process. */
void simftr_reset(void);
/* Keep user memories as files <dir>/<name>.mem from now on (a memory without
 * a file is empty: seven zero bytes). */
void simftr_set_memory_dir(const char* dir);
/* A scanner attached on `slot` (0 to 127), or detached. */
void simftr_attach(int32_t slot, const struct simftr_scanner* scanner);
void simftr_detach(int32_t slot);
/* Every scanner loses power and comes back: open handles become invalid,
 * options are forgotten, user memories stay. */
void simftr_power_cycle(void);
void simftr_set_memory(const char* name, const uint8_t bytes[7]);
void simftr_get_memory(const char* name, uint8_t out[7]);
/* A finger lies on the scanner of `slot` from `delay_ms` from now on;
 * a negative delay lifts it. */
void simftr_finger(int32_t slot, int32_t delay_ms);
/* After `skip` calls of `function` that pass, the next one returns `result`
 * (for ftrScanOpenDeviceOnInterface: 0 gives no handle), does nothing else
 * and leaves `last_error`. Several injections for one function queue up. */
void simftr_inject(const char* function, int32_t skip, int32_t result, uint32_t last_error);
/* Waits up to `timeout_ms` until ftrScanIsFingerPresent has been called at
 * least `n` times since the reset; 1 when it has. */
int simftr_wait_polls(int32_t n, int timeout_ms);
int simftr_open_handles(void);
/* The placement (1, 2, ...: each simftr_finger with a delay of 0 or more, and
 * each automatic finger) the last frame of the scanner on `slot` was read of. */
int simftr_last_placement(int32_t slot);
/* Misuses seen since the reset: a call with a handle the driver had closed,
 * a second close of one handle. */
int simftr_faults(void);
/* The pixel at (x, y) of a frame before inversion. */
uint8_t simftr_pixel(int32_t x, int32_t y);
/* The call log, lines separated by '\n', copied into `out` (at most `cap`
 * bytes, NUL-terminated); returns the log's full length. */
size_t simftr_call_log(char* out, size_t cap);

#ifdef __cplusplus
}
#endif
