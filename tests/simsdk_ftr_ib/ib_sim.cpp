// A simulated libIBScanUltimate.so for the tests: scanners by index, captures
// that run until a final image, a failure or a cancel, scripted fetch
// answers, injected results and a call log.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

#include "tests/simsdk/lying_finger.hpp"
#include "tests/simsdk_ftr_ib/sim_script.hpp"
#include "tests/simsdk_ftr_ib/simib.h"
#include "tests/simsdk_ftr_ib/vendor/ibscanultimate.h"

using simsdk_ftr_ib::Injection;

namespace {

constexpr int kSegments = 4;  // segment images, positions and quality states
constexpr int32_t kInvalidParam = IBSU_ERR_INVALID_PARAM_VALUE;
constexpr int32_t kNoDevice = IBSU_ERR_DEVICE_NOT_FOUND;
constexpr int32_t kNotInitialized = IBSU_ERR_DEVICE_NOT_INITIALIZED;
constexpr int32_t kNotRunning = IBSU_ERR_CAPTURE_NOT_RUNNING;

// One scripted fetch result. A non-zero code is returned by itself; is_final and image_status
// count only with code 0.
struct Answer {
  int32_t code, is_final, image_status;
};

struct Handle {
  int32_t index;
  bool active = false;
  // Start of the current capture; the automatic finger's delay runs from here, not from the open.
  std::chrono::steady_clock::time_point begun{};
};

// State of the whole simulated library. One image and one finger serve all scanners, while a
// capture belongs to its handle. The members don't lock and rely on the caller holding mu, except
// while S() builds the object.
struct Sim {
  std::mutex mu;
  std::condition_variable cv;
  simsdk_ftr_ib::Script script;
  std::string product;
  std::vector<simib_scanner> scanners;
  simib_image image{};
  std::vector<uint8_t> pixels;  // `pitch` bytes apart
  int32_t available = 1;
  int32_t force_active = 0;
  std::deque<Answer> answers;
  std::map<int32_t, Handle> handles;
  int32_t next_handle = 10;
  int fetches = 0;
  // From SIMIB_FINGER_MS: an unscripted fetch this many ms after the capture
  // began gets the final image; negative: none.
  int32_t auto_finger_ms = -1;
  int32_t hold_ms = 0;  // SIMIB_FINGER_HOLD_MS: how long that finger stays; 0: until captured
  // A finger lying on the scanner (simib_finger_on or the automatic one):
  // frames show it, and an unscripted fetch gets the final image of it.
  simsdk::LyingFinger lying;
  // Handles the driver closed; a call with one of them, or a second close,
  // is a fault (a real library may crash on it).
  std::set<int32_t> closed;
  int faults = 0;

  // auto_finger_ms and hold_ms are left alone, so the environment's values still apply to scanners
  // attached after a reset.
  void Reset() {
    script.Reset();
    product = "3.9.2.0";
    scanners.clear();
    SetImage({4, 2, 500.0, 500.0, 4, 8, nullptr});
    available = 1;
    force_active = 0;
    answers.clear();
    handles.clear();
    // Numbers start at 10 again, so closed has to be emptied too; otherwise the first new handle
    // could be taken for a closed one.
    next_handle = 10;
    fetches = 0;
    lying.Reset();
    faults = 0;
    closed.clear();
  }
  void SetImage(const simib_image& i) {
    image = i;
    // The source rows are tightly packed; the stored ones lie the pitch's absolute value apart.
    // Width 4, height 2 and pitch -6 give 12 bytes with padding at 4, 5, 10 and 11. A pitch below
    // the width is raised for storage only: Fill reports it as given, sign included.
    uint32_t pitch = static_cast<uint32_t>(i.pitch < 0 ? -i.pitch : i.pitch);
    if (pitch < i.width) pitch = i.width;
    pixels.assign(size_t{pitch} * i.height, 0xEE);  // row padding reads as 0xEE
    for (uint32_t y = 0; y < i.height; ++y) {
      for (uint32_t x = 0; x < i.width; ++x) {
        // Without source pixels a row is filled with its own number modulo 256, so row 300 of the
        // 400x500 image holds 44.
        pixels[size_t{y} * pitch + x] =
            i.pixels ? i.pixels[size_t{y} * i.width + x] : static_cast<uint8_t>(y);
      }
    }
    // The bytes are copied by now and the caller may free its buffer after the call, so the
    // pointer isn't kept.
    image.pixels = nullptr;
  }
  Handle* Find(int32_t h) {
    if (closed.count(h)) {
      ++faults;
      script.Log("fault: call with a closed handle");
    }
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : &it->second;
  }
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Cuts text that is too long and ends it with a NUL, which Put relies on when it later measures
// these fields with strlen.
template <size_t N>
void Copy(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

// Defaults for a process that cannot call the control functions (the tarsel
// binary): SIMIB_SCANNERS scanners like the tests' typical one, serials
// SIMIB0001, …, frames of 400x500 pixels, SIMIB_FINGER_MS and
// SIMIB_FINGER_HOLD_MS. Applied once
// at start, not on simib_reset.
void ApplyEnvironment(Sim& s) {
  for (int n = 1; n <= EnvInt("SIMIB_SCANNERS", 0); ++n) {
    simib_scanner sc{};
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIMIB%04d", n);
    Copy(sc.serial, serial);
    Copy(sc.product, "Columbo");
    Copy(sc.firmware, "1.4.2");
    Copy(sc.revision, "7");
    s.scanners.push_back(sc);
  }
  // Without scanners from the environment, the small 4x2 image set by Reset stays.
  if (!s.scanners.empty()) s.SetImage({400, 500, 500.0, 500.0, 400, 8, nullptr});
  s.auto_finger_ms = EnvInt("SIMIB_FINGER_MS", -1);
  s.hold_ms = EnvInt("SIMIB_FINGER_HOLD_MS", 0);
}

Sim& S() {
  static Sim* sim = [] {
    // Never deleted, so a thread still calling during process exit finds it alive. Reset comes
    // first because it would clear the scanners that ApplyEnvironment adds.
    auto* s = new Sim();
    s->Reset();
    ApplyEnvironment(*s);
    return s;
  }();
  return *sim;
}

// Logs the call and applies an injection that is due; true when it applied.
bool Begin(Sim& s, const char* function, const std::string& line, int32_t* result) {
  s.script.Log(line);
  std::optional<Injection> i = s.script.Injected(function);
  if (!i) return false;
  *result = i->result;
  return true;
}

template <size_t N>
void Put(char (&field)[N], const char* text) {
  // No NUL when the text fills the field, as the library may do.
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

void Fill(Sim& s, int32_t is_final, IBSU_ImageData* out) {
  *out = IBSU_ImageData{};
  // Points into the Sim's own pixels rather than to a copy: frames share it, and it holds only
  // until the next simib_set_image or simib_reset.
  out->Buffer = s.pixels.data();
  out->Width = s.image.width;
  out->Height = s.image.height;
  out->ResolutionX = s.image.resolution_x;
  out->ResolutionY = s.image.resolution_y;
  out->FrameTime = 0.125;
  out->Pitch = s.image.pitch;
  out->BitsPerPixel = s.image.bits_per_pixel;
  out->Format = 0;
  out->IsFinal = is_final;
  out->ProcessThres = 2;
}

}  // namespace

extern "C" {

int32_t IBSU_GetSDKVersion(IBSU_SdkVersion* version) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_GetSDKVersion", "IBSU_GetSDKVersion", &r)) return r;
  *version = IBSU_SdkVersion{};
  Put(version->Product, s.product.c_str());
  Put(version->File, "3.9.2.0");
  return 0;
}

int32_t IBSU_GetDeviceCount(int32_t* count) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_GetDeviceCount", "IBSU_GetDeviceCount", &r)) return r;
  *count = static_cast<int32_t>(s.scanners.size());
  return 0;
}

int32_t IBSU_GetDeviceDescription(int32_t index, IBSU_DeviceDesc* desc) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_GetDeviceDescription",
            "IBSU_GetDeviceDescription index=" + std::to_string(index), &r)) {
    return r;
  }
  if (index < 0 || index >= static_cast<int32_t>(s.scanners.size())) return kNoDevice;
  const simib_scanner& sc = s.scanners[index];
  *desc = IBSU_DeviceDesc{};
  Put(desc->serialNumber, sc.serial);
  Put(desc->productName, sc.product);
  Put(desc->interfaceType, "USB");
  Put(desc->fwVersion, sc.firmware);
  Put(desc->devRevision, sc.revision);
  // Stays -1 even when the scanner is open.
  desc->handle = -1;
  Put(desc->customerString, "sim");
  return 0;
}

int32_t IBSU_OpenDevice(int32_t index, int32_t* handle) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_OpenDevice", "IBSU_OpenDevice index=" + std::to_string(index), &r)) return r;
  if (index < 0 || index >= static_cast<int32_t>(s.scanners.size())) return kNoDevice;
  *handle = s.next_handle++;
  // Opening the same index twice gives two handles, each with its own capture.
  s.handles[*handle] = Handle{index};
  return 0;
}

int32_t IBSU_CloseDevice(int32_t handle) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_CloseDevice", "IBSU_CloseDevice handle=" + std::to_string(handle), &r))
    return r;
  Handle* h = s.Find(handle);
  if (h == nullptr) return kNotInitialized;
  // Has to come before the erase, which destroys the object h points to. The close still succeeds;
  // the test learns of it from the fault count.
  if (h->active) {
    ++s.faults;
    s.script.Log("fault: closed under a running capture");
  }
  s.handles.erase(handle);
  s.closed.insert(handle);
  return 0;
}

int32_t IBSU_IsCaptureActive(int32_t handle, IBSU_BOOL* active) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_IsCaptureActive", "IBSU_IsCaptureActive handle=" + std::to_string(handle), &r))
    return r;
  Handle* h = s.Find(handle);
  if (h == nullptr) return kNotInitialized;
  *active = (h->active || s.force_active) ? 1 : 0;
  return 0;
}

int32_t IBSU_IsCaptureAvailable(int32_t handle, IBSU_ImageType type, IBSU_ImageResolution res,
                                IBSU_BOOL* available) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  std::string line = "IBSU_IsCaptureAvailable handle=" + std::to_string(handle) +
                     " type=" + std::to_string(type) + " res=" + std::to_string(res);
  if (Begin(s, "IBSU_IsCaptureAvailable", line, &r)) return r;
  // type and res go into the log only; the answer set by simib_set_capture_available is the same
  // for all of them.
  if (s.Find(handle) == nullptr) return kNotInitialized;
  *available = s.available;
  return 0;
}

int32_t IBSU_BeginCaptureImage(int32_t handle, IBSU_ImageType type, IBSU_ImageResolution res,
                               uint32_t options) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  std::string line = "IBSU_BeginCaptureImage handle=" + std::to_string(handle) +
                     " type=" + std::to_string(type) + " res=" + std::to_string(res) +
                     " options=" + std::to_string(options);
  if (Begin(s, "IBSU_BeginCaptureImage", line, &r)) return r;
  Handle* h = s.Find(handle);
  if (h == nullptr) return kNotInitialized;
  // Judged by this handle's own flag, so a capture on another handle doesn't block this one.
  if (h->active) return IBSU_ERR_CAPTURE_STILL_RUNNING;
  h->active = true;
  h->begun = std::chrono::steady_clock::now();
  return 0;
}

int32_t IBSU_BGetImageEx(int32_t handle, int32_t* image_status, IBSU_ImageData* image,
                         IBSU_ImageType* image_type, int32_t* detected_finger_count,
                         IBSU_ImageData* segments, IBSU_SegmentPosition* positions,
                         int32_t* segment_count, IBSU_FingerCountState* finger_count_state,
                         IBSU_FingerQualityState* qualities, int32_t* quality_count) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  // Counted before injections and checks, so simib_wait_fetches also sees fetches that fail.
  ++s.fetches;
  s.cv.notify_all();
  int32_t r;
  std::string line =
      "IBSU_BGetImageEx handle=" + std::to_string(handle) + " type=" + std::to_string(*image_type);
  if (Begin(s, "IBSU_BGetImageEx", line, &r)) return r;
  Handle* h = s.Find(handle);
  if (h == nullptr) return kNotInitialized;
  if (!h->active) return kNotRunning;
  Answer a{0, 0, 0};
  // Scripted answers come first and are used up in order, one for each fetch that finds a running
  // capture. While some are left, neither the automatic finger nor a lying one decides the result.
  if (!s.answers.empty()) {
    a = s.answers.front();
    s.answers.pop_front();
  } else {
    // The automatic finger is placed by a fetch, not by a timer. With SIMIB_FINGER_MS=200 and no
    // finger on, fetches in the capture's first 200 ms get a non-final frame, and the first one
    // after that places the finger.
    if (!s.lying.On() && s.auto_finger_ms >= 0 &&
        std::chrono::steady_clock::now() >= h->begun + std::chrono::milliseconds(s.auto_finger_ms)) {
      s.lying.Place(s.hold_ms);
    }
    if (s.lying.On()) {
      a.is_final = 1;
      s.lying.Taken();
    }
  }
  // A scripted failure leaves the outputs untouched and the capture active, so the next fetch goes
  // on with the next answer.
  if (a.code != 0) return a.code;
  *image_status = a.image_status;
  Fill(s, a.is_final, image);
  *detected_finger_count = (a.is_final || s.lying.On()) ? 1 : 0;
  // The caller's three arrays need room for kSegments elements each. All are cleared, so entries
  // past the first don't keep values from an earlier fetch.
  for (int i = 0; i < kSegments; ++i) {
    segments[i] = IBSU_ImageData{};
    positions[i] = IBSU_SegmentPosition{};
    qualities[i] = 0;
  }
  // The one segment is the whole image again, on the same buffer.
  Fill(s, a.is_final, &segments[0]);
  positions[0] = {1, 2, 3, 4, 5, 6, 7, 8};
  *segment_count = 1;
  *finger_count_state = 0;
  qualities[0] = a.is_final ? 1 : 0;
  *quality_count = 1;
  // Only 1 ends the capture. Another non-zero value from a script is reported and counts as a
  // finger, but the capture goes on.
  if (a.is_final == 1) h->active = false;
  return 0;
}

int32_t IBSU_CancelCaptureImage(int32_t handle) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  int32_t r;
  if (Begin(s, "IBSU_CancelCaptureImage",
            "IBSU_CancelCaptureImage handle=" + std::to_string(handle), &r)) {
    return r;
  }
  Handle* h = s.Find(handle);
  if (h == nullptr) return kNotInitialized;
  // A final image has already ended its capture, so a cancel after it gets this code as well.
  if (!h->active) return kNotRunning;
  h->active = false;
  return 0;
}

// ---- control

void simib_reset(void) {
  std::lock_guard lock(S().mu);
  S().Reset();
}

void simib_set_sdk_version(const char* product) {
  std::lock_guard lock(S().mu);
  S().product = product;
}

void simib_attach(const simib_scanner* scanner) {
  std::lock_guard lock(S().mu);
  // The new scanner's index is the count from before the call.
  S().scanners.push_back(*scanner);
}

void simib_detach(int32_t index) {
  std::lock_guard lock(S().mu);
  // index must lie below the current count. Scanners behind it move down by one: after detaching 0
  // of two, the former 1 is at 0. Open handles stay usable, since the calls find them by number
  // alone.
  S().scanners.erase(S().scanners.begin() + index);
}

void simib_set_image(const simib_image* image) {
  std::lock_guard lock(S().mu);
  S().SetImage(*image);
}

void simib_script_fetch(int32_t code, int32_t is_final, int32_t image_status) {
  std::lock_guard lock(S().mu);
  S().answers.push_back({code, is_final, image_status});
}

void simib_set_capture_available(int32_t available) {
  std::lock_guard lock(S().mu);
  S().available = available;
}

void simib_force_active(int32_t active) {
  std::lock_guard lock(S().mu);
  // Changes only what IBSU_IsCaptureActive reports. Begin, fetch and cancel go by the handle's own
  // flag, and so does simib_active_captures.
  S().force_active = active;
}

void simib_inject(const char* function, int32_t skip, int32_t result) {
  std::lock_guard lock(S().mu);
  // Begin here takes only the result from an injection, so the error is a plain 0.
  S().script.Inject(function, Injection{skip, result, 0});
}

int simib_wait_fetches(int32_t n, int timeout_ms) {
  Sim& s = S();
  std::unique_lock lock(s.mu);
  // Compares with the total since the last reset, so fetches made before this call count too. The
  // lock is released while waiting, which lets the fetches in.
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.fetches >= n; });
}

void simib_finger_on(int32_t on) {
  std::lock_guard lock(S().mu);
  // Ends no capture by itself; the next unscripted fetch sees the finger, whatever the automatic
  // delay is.
  S().lying.Set(on != 0);
}

int simib_last_placement(void) {
  std::lock_guard lock(S().mu);
  // One finger serves all scanners, so unlike simftr_last_placement this takes no scanner.
  return S().lying.LastPlacement();
}

int simib_faults(void) {
  std::lock_guard lock(S().mu);
  return S().faults;
}

int simib_open_handles(void) {
  std::lock_guard lock(S().mu);
  return static_cast<int>(S().handles.size());
}

int simib_active_captures(void) {
  std::lock_guard lock(S().mu);
  int n = 0;
  // active is a bool and adds 0 or 1; captures left running show up here until a final image, a
  // cancel or a close.
  for (const auto& [id, h] : S().handles) n += h.active;
  return n;
}

size_t simib_call_log(char* out, size_t cap) {
  std::lock_guard lock(S().mu);
  // The signature fits Lines in sim_env.hpp, which first passes null and 0 to learn the length and
  // then a buffer one byte larger.
  return S().script.Copy(out, cap);
}

}  // extern "C"
