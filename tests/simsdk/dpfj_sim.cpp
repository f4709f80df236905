// A simulated libdpfj.so.3 for the tests: deterministic templates from image
// bytes, an enrollment that needs N templates, injected results and a call log.
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "tests/simsdk/sim_common.hpp"
#include "tests/simsdk/simsdk.h"
#include "tests/simsdk/vendor/dpfj.h"

namespace {

constexpr int32_t kInvalidParameter = 0x05BA0014;
constexpr int32_t kInvalidFid = 0x05BA0065;
constexpr int32_t kInvalidFmd = 0x05BA00C9;
constexpr int32_t kEnrollmentInProgress = 0x05BA012D;
constexpr int32_t kEnrollmentNotReady = 0x05BA012F;

// The one state behind all the exported functions, each of which holds mu for its whole call. The
// pool has templates only while enrolling is true.
struct Sim {
  std::mutex mu;
  simsdk::Script script;
  bool enrolling = false;
  uint32_t needed = 4;
  std::vector<std::vector<uint8_t>> pool;

  // Does not lock; the caller must already hold mu.
  void Reset() {
    script.Reset();
    enrolling = false;
    needed = 4;
    pool.clear();
  }
};

Sim& S() {
  // Never deleted, so a call made during process exit still finds a live object. The language
  // makes the first initialization thread-safe.
  static Sim* sim = new Sim();
  return *sim;
}

// The result is ten characters and a terminator, within the 16 bytes. A negative value prints as
// its bit pattern, so -1 gives 0xffffffff.
std::string Hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
  return buf;
}

// fmd_size carries the buffer's capacity in and the template's size out. For a 30-byte template
// and a capacity of 10, it becomes 30 and nothing is copied, so the caller can retry with enough
// room; an exact fit succeeds.
int32_t Hand(const std::vector<uint8_t>& t, uint8_t* fmd, uint32_t* fmd_size) {
  if (*fmd_size < t.size()) {
    *fmd_size = static_cast<uint32_t>(t.size());
    return DPFJ_E_MORE_DATA;
  }
  std::copy(t.begin(), t.end(), fmd);
  *fmd_size = static_cast<uint32_t>(t.size());
  return DPFJ_SUCCESS;
}

}  // namespace

extern "C" {

int32_t dpfj_create_fmd_from_raw(const uint8_t* image_data, uint32_t image_size,
                                 uint32_t image_width, uint32_t image_height, uint32_t image_dpi,
                                 int32_t finger_pos, uint32_t cbeff_id, int32_t fmd_type,
                                 uint8_t* fmd, uint32_t* fmd_size) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  // Logged before any check, so refused and injected calls appear too, with the capacity as the
  // caller gave it.
  s.script.Log("dpfj_create_fmd_from_raw size=" + std::to_string(image_size) +
               " width=" + std::to_string(image_width) + " height=" +
               std::to_string(image_height) + " dpi=" + std::to_string(image_dpi) +
               " pos=" + std::to_string(finger_pos) + " cbeff=" + Hex(cbeff_id) +
               " fmd=" + Hex(fmd_type) + " buffer=" + std::to_string(*fmd_size));
  // An injected result ends the call before any output is written or state changes; the other
  // functions do the same.
  if (auto r = s.script.Injected("dpfj_create_fmd_from_raw")) return *r;
  // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass for any
  // image size. At least one byte per pixel is required, and extra bytes are accepted.
  if (fmd_type != DPFJ_FMD_ISO_19794_2_2005 || uint64_t{image_width} * image_height > image_size) {
    return kInvalidParameter;
  }
  // Only the image bytes enter the hash; the dimensions, resolution and finger position do not
  // change the template.
  return Hand(simsdk::Template(simsdk::Hash(image_data, image_size)), fmd, fmd_size);
}

int32_t dpfj_create_fmd_from_fid(int32_t fid_type, const uint8_t* fid, uint32_t fid_size,
                                 int32_t fmd_type, uint8_t* fmd, uint32_t* fmd_size) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfj_create_fmd_from_fid fid=" + Hex(fid_type) + " size=" +
               std::to_string(fid_size) + " fmd=" + Hex(fmd_type) +
               " buffer=" + std::to_string(*fmd_size));
  if (auto r = s.script.Injected("dpfj_create_fmd_from_fid")) return *r;
  if (fid_type != DPFJ_FID_ISO_19794_4_2005 || fid_size < 4) return kInvalidFid;
  return Hand(simsdk::Template(simsdk::Hash(fid, fid_size)), fmd, fmd_size);
}

int32_t dpfj_start_enrollment(int32_t fmd_type) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfj_start_enrollment fmd=" + Hex(fmd_type));
  if (auto r = s.script.Injected("dpfj_start_enrollment")) return *r;
  // A second start leaves the running enrollment and its templates untouched.
  if (s.enrolling) return kEnrollmentInProgress;
  s.enrolling = true;
  s.pool.clear();
  return DPFJ_SUCCESS;
}

int32_t dpfj_add_to_enrollment(int32_t fmd_type, const uint8_t* fmd, uint32_t fmd_size,
                               uint32_t fmd_view_idx) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfj_add_to_enrollment fmd=" + Hex(fmd_type) + " size=" +
               std::to_string(fmd_size) + " view=" + std::to_string(fmd_view_idx));
  if (auto r = s.script.Injected("dpfj_add_to_enrollment")) return *r;
  if (!s.enrolling) return DPFJ_E_ENROLLMENT_NOT_STARTED;
  // The size is tested first, which keeps the three reads within the buffer.
  if (fmd_size < 4 || fmd[0] != 'F' || fmd[1] != 'M' || fmd[2] != 'R') return kInvalidFmd;
  // Stores a copy, so the caller may reuse its buffer.
  s.pool.emplace_back(fmd, fmd + fmd_size);
  // With 4 needed, the first three calls return DPFJ_E_MORE_DATA and the fourth DPFJ_SUCCESS.
  // Later templates are still added and also enter the final hash.
  return s.pool.size() >= s.needed ? DPFJ_SUCCESS : DPFJ_E_MORE_DATA;
}

int32_t dpfj_create_enrollment_fmd(uint8_t* fmd, uint32_t* fmd_size) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfj_create_enrollment_fmd buffer=" + std::to_string(*fmd_size));
  if (auto r = s.script.Injected("dpfj_create_enrollment_fmd")) return *r;
  if (!s.enrolling) return DPFJ_E_ENROLLMENT_NOT_STARTED;
  if (s.pool.size() < s.needed) return kEnrollmentNotReady;
  uint64_t h = simsdk::Hash(nullptr, 0);
  // Each hash is passed into the next, so every pooled template contributes to the result.
  for (const auto& t : s.pool) h = simsdk::Hash(t.data(), t.size(), h);
  // The enrollment stays open and the pool is kept, so a call that found the buffer too small can
  // be repeated.
  return Hand(simsdk::Template(h), fmd, fmd_size);
}

int32_t dpfj_finish_enrollment() {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfj_finish_enrollment");
  if (auto r = s.script.Injected("dpfj_finish_enrollment")) return *r;
  if (!s.enrolling) return DPFJ_E_ENROLLMENT_NOT_STARTED;
  // Allowed before enough templates have arrived, which abandons the enrollment.
  s.enrolling = false;
  s.pool.clear();
  return DPFJ_SUCCESS;
}

// ---- control

void simdpfj_reset(void) {
  std::lock_guard lock(S().mu);
  S().Reset();
}

void simdpfj_set_enroll_needed(uint32_t n) {
  std::lock_guard lock(S().mu);
  // Read at each call, so a change also affects an enrollment already under way. With 0, a
  // template can be created straight after the start; a reset brings back 4.
  S().needed = n;
}

void simdpfj_inject(const char* function, int32_t result) {
  std::lock_guard lock(S().mu);
  S().script.Inject(function, result);
}

size_t simdpfj_call_log(char* out, size_t cap) {
  std::lock_guard lock(S().mu);
  return S().script.Copy(out, cap);
}

}  // extern "C"
