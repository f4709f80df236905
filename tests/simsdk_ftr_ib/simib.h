/* Control functions of the simulated Integrated Biometrics library built for
 * the tests (libIBScanUltimate.so in <build>/simsdk_ftr_ib). Besides the
 * vendor functions the driver calls it exports these; a test resolves them
 * from the loaded library (dlsym) and scripts the simulation: scanners by
 * index, the answers of image fetches, the image, injected failures. The
 * library keeps a log of the vendor calls made, one line per call. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct simib_scanner {
  char serial[128];
  char product[128];
  char firmware[128];
  char revision[128];
};

struct simib_image {
  uint32_t width, height;
  double resolution_x, resolution_y;
  int32_t pitch;
  uint8_t bits_per_pixel;
  /* width x height bytes, row after row; null: every byte of row y is y. */
  const uint8_t* pixels;
};

/* Back to the start: no scanners, product version "3.9.2.0", a 4 x 2 image
 * at 500 dpi and 8 bpp, captures available, nothing scripted or injected,
 * an empty call log, no open handle. */
void simib_reset(void);
void simib_set_sdk_version(const char* product);
/* A scanner attached at the end of the list, or the one at `index` detached. */
void simib_attach(const struct simib_scanner* scanner);
void simib_detach(int32_t index);
void simib_set_image(const struct simib_image* image);
/* The answer of the next unscripted image fetch of a capture: the code
 * returned and, for code 0, whether the image is final and its status. A
 * final image ends the capture in the library; other answers leave it
 * running. Without a scripted answer a fetch returns 0 and a non-final
 * image (no finger yet) until the capture is cancelled. */
void simib_script_fetch(int32_t code, int32_t is_final, int32_t image_status);
/* The flag IBSU_IsCaptureAvailable reports. */
void simib_set_capture_available(int32_t available);
/* IBSU_IsCaptureActive reports 1 for every handle (a capture that runs
 * outside the driver's knowledge). */
void simib_force_active(int32_t active);
/* After `skip` calls of `function` that pass, the next one returns `result`
 * and does nothing else. Several injections for one function queue up. */
void simib_inject(const char* function, int32_t skip, int32_t result);
/* Waits up to `timeout_ms` until IBSU_BGetImageEx has been called at least
 * `n` times since the reset; 1 when it has. */
int simib_wait_fetches(int32_t n, int timeout_ms);
/* A finger lies on the scanner (1) until it is lifted (0): frames show one
 * detected finger, and an unscripted fetch gets the final image of it. Each
 * 0 -> 1 is a new placement. */
void simib_finger_on(int32_t on);
/* The placement (1, 2, ...) the last final image was taken of. */
int simib_last_placement(void);
/* Misuses seen since the reset: a call with a handle the driver had closed,
 * a second close of one handle, a close under a running capture. */
int simib_faults(void);
int simib_open_handles(void);
int simib_active_captures(void);
size_t simib_call_log(char* out, size_t cap);

#ifdef __cplusplus
}
#endif
