// A simulated libdpfpdd.so.3 for the tests: readers, capabilities, captures
// that block until a finger or a cancel, injected results and a call log.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "tests/simsdk/lying_finger.hpp"
#include "tests/simsdk/never_ends.hpp"
#include "tests/simsdk/sim_common.hpp"
#include "tests/simsdk/simsdk.h"
#include "tests/simsdk/vendor/dpfpdd.h"

namespace {

// Answers the driver's dpfpdd_* calls from one shared Sim that the simdp_* control functions
// script. The scripted vendor functions log their call, return an injected result if one is
// queued, and otherwise act on the Sim, all under its mutex. A capture takes two calls on an open
// handle: the first, without a large enough buffer, reports the image size, and the second waits
// on the condition variable for a finger, a cancel, a close or the time-out. Control calls that
// put a finger down wake that wait, and a drawn ridge pattern stands for the image.
constexpr int32_t kInvalidParameter = DPFPDD_E_INVALID_PARAMETER;
constexpr int32_t kInvalidDevice = DPFPDD_E_INVALID_DEVICE;

struct Finger {
  int32_t success;
  uint32_t quality;
};

struct Handle {
  std::string name;
  bool begun = false;  // the size query of a capture was made
  bool cancel = false;
};

struct Sim {
  std::mutex mu;
  // Shared by waiting captures and by simdp_wait_blocked, which wait for different things. Signal
  // it with notify_all, since a single wake-up could go to a waiter whose condition still does not
  // hold.
  std::condition_variable cv;
  simsdk::Script script;
  std::vector<dpfpdd_dev_info> readers;
  std::optional<dpfpdd_dev_info> plug_after_query;
  dpfpdd_ver_info version{};
  // Kept as raw bytes, not as a dpfpdd_dev_caps, so that simdp_set_caps can install a record
  // larger than the struct.
  std::vector<uint8_t> caps;
  uint32_t width = 0, height = 0, res = 0, bpp = 0;
  // A one-shot outcome from simdp_finger. It stays here until a capture uses it up, and a second
  // one set before that replaces it.
  std::optional<Finger> finger;
  // Captures now inside AwaitFinger, over all handles. Size queries do not count.
  int blocked = 0;
  int next_capture_delay_ms = 0;
  int open_delay_ms = 0;
  std::map<uintptr_t, Handle> handles;
  // Handed out as the DPFPDD_DEV value itself. It starts at 1, so null is never an open handle,
  // and Reset leaves it alone, so a handle from before a reset cannot match a newer one.
  uintptr_t next_handle = 1;
  // From SIMDP_FINGER_MS, kept by Reset: a blocked capture gets a good
  // finger after this many milliseconds; negative: only simdp_finger does.
  int auto_finger_ms = -1;
  // From SIMDP_FINGER_HOLD_MS, kept by Reset: how long such a finger stays
  // on the reader; 0: it is lifted once captured.
  int hold_ms = 0;
  // A finger lying on the reader (simdp_finger_on or the automatic one):
  // every capture waiting for a finger takes an image of it at once.
  simsdk::LyingFinger lying;
  // Misuses of the library that a real one may crash on: a handle closed
  // under a blocked capture, a call with a handle that is not open.
  int faults = 0;

  void Reset() {
    script.Reset();
    readers.clear();
    plug_after_query.reset();
    version = {1, 2, 3};
    dpfpdd_dev_caps c{};
    c.size = sizeof c;
    c.can_capture_image = 1;
    c.resolution_cnt = 1;
    c.resolutions[0] = 500;
    // From &c to &c + 1 is exactly the struct's 88 bytes, its size member included.
    caps.assign(reinterpret_cast<const uint8_t*>(&c), reinterpret_cast<const uint8_t*>(&c + 1));
    width = 320, height = 360, res = 500, bpp = 8;
    finger.reset();
    handles.clear();
    open_delay_ms = 0;
    lying.Reset();
    faults = 0;
  }
  // The handle, or null, counted as a fault.
  Handle* Open(DPFPDD_DEV dev) {
    Handle* h = Find(dev);
    if (h == nullptr) {
      ++faults;
      // Logged on a line of its own after the line of the call, so the log shows which call
      // misused the handle.
      script.Log("fault: handle not open");
    }
    return h;
  }
  Handle* Find(DPFPDD_DEV dev) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(dev));
    return it == handles.end() ? nullptr : &it->second;
  }
};

// A reader with the simulation's names and numbers, the n-th from 1.
dpfpdd_dev_info SimReader(int n) {
  // Zeroed first, so the members not set below read as 0. For n = 1 the name is "sim-dp-1" and the
  // serial number "SIMDP0001".
  dpfpdd_dev_info r{};
  r.size = sizeof r;
  std::snprintf(r.name, sizeof r.name, "sim-dp-%d", n);
  std::snprintf(r.descr.vendor_name, sizeof r.descr.vendor_name, "Simulated DigitalPersona");
  std::snprintf(r.descr.product_name, sizeof r.descr.product_name, "U.are.U 4500 (simulated)");
  std::snprintf(r.descr.serial_num, sizeof r.descr.serial_num, "SIMDP%04d", n);
  r.id = {0x05ba, 0x000a};
  r.ver.hw_ver = {1, 0, 0};
  r.ver.fw_ver = {2, 1, 0};
  r.modality = DPFPDD_HW_MODALITY_AREA;
  r.technology = DPFPDD_HW_TECHNOLOGY_OPTICAL;
  return r;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both give the fallback. Text that is not a number gives 0 from atoi, not the
  // fallback.
  return v == nullptr || *v == '\0' ? fallback : std::atoi(v);
}

// For a program that cannot call the control functions (the tarsel binary
// in tests and on the simulated board): SIMDP_READERS readers present from
// the start, SIMDP_FINGER_MS and SIMDP_FINGER_HOLD_MS as above, SIMDP_LOG a file that gets every
// call-log line as it is written.
void ApplyEnvironment(Sim& s) {
  for (int n = 1; n <= EnvInt("SIMDP_READERS", 0); ++n) s.readers.push_back(SimReader(n));
  s.auto_finger_ms = EnvInt("SIMDP_FINGER_MS", -1);
  s.hold_ms = EnvInt("SIMDP_FINGER_HOLD_MS", 0);
  if (const char* log = std::getenv("SIMDP_LOG")) s.script.SetFile(log);
}

Sim& S() {
  // Built on first use, which C++ makes thread-safe, and never deleted, so calls made during
  // program exit still find a live mutex. Reset has to run before ApplyEnvironment because it
  // clears the readers. For the same reason a later simdp_reset drops the SIMDP_READERS readers,
  // while the finger times and the log file stay.
  static Sim* sim = [] {
    auto* s = new Sim();
    s->Reset();
    ApplyEnvironment(*s);
    return s;
  }();
  return *sim;
}

// Concentric ridges around a point near the middle, about 9 pixels apart,
// fading to white outside an ellipse: fingerprint-like, not noise.
void RidgeImage(uint8_t* out, uint32_t w, uint32_t h) {
  // `out` must hold w * h bytes, one per pixel. For 320x360 the centre is (160, 162) and the
  // half-axes are 134.4 and 169.2. The corner (0, 0) already has (160 / 134.4)² = 1.42 from its x
  // part, which is above 1, so it is white.
  const double cx = w * 0.5, cy = h * 0.45, rx = w * 0.42, ry = h * 0.47;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Scaling dy by 0.85 stretches the rings vertically: 9 pixels apart along a row, about 10.6
      // along a column.
      double dx = x - cx, dy = (y - cy) * 0.85;
      double e = ((x - cx) / rx) * ((x - cx) / rx) + ((y - cy) / ry) * ((y - cy) / ry);
      // Stays between 18 and 238, so the cast to a byte cannot overflow. The centre gives 128, a
      // distance of 2.25 (a quarter period) gives 238, and 6.75 gives 18.
      double ridge = 128 + 110 * std::sin(std::sqrt(dx * dx + dy * dy) * 2 * M_PI / 9);
      out[size_t{y} * w + x] = e > 1 ? 255 : static_cast<uint8_t>(ridge);
    }
  }
}

// Waits for a finger, a cancel or the time-out; false on the time-out.
bool AwaitFinger(Sim& s, std::unique_lock<std::mutex>& lock, DPFPDD_DEV dev, uint32_t timeout_ms) {
  // Evaluated with the lock held. It looks the handle up afresh each time, because dpfpdd_close
  // may erase it while the wait has released the lock; a missing handle ends the wait too.
  auto ready = [&] {
    Handle* h = s.Find(dev);
    return h == nullptr || h->cancel || s.finger || s.lying.On();
  };
  // A capture with a time-out never gets the automatic finger. With a time-out of 0 the condition
  // is checked and the answer comes at once.
  if (timeout_ms != DPFPDD_TIMEOUT_INFINITE) {
    return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  // wait_for gives false only if nothing happened for auto_finger_ms. The lock is held again by
  // then, so the finger placed here is still there when Capture goes on to take its image. With a
  // hold time of 0 that image also lifts it.
  if (s.auto_finger_ms < 0) {
    s.cv.wait(lock, ready);
  } else if (!s.cv.wait_for(lock, std::chrono::milliseconds(s.auto_finger_ms), ready)) {
    s.lying.Place(s.hold_ms);
  }
  return true;
}

int32_t Capture(Sim& s, std::unique_lock<std::mutex>& lock, DPFPDD_DEV dev, uint32_t timeout_ms,
                dpfpdd_capture_result* result, uint32_t* image_size, uint8_t* image_data) {
  Handle* h = s.Open(dev);
  if (h == nullptr) return kInvalidDevice;
  // One byte per pixel whatever bpp says: 320 * 360 = 115200 for the default image. bpp only goes
  // into the result's info.
  uint32_t needed = s.width * s.height;
  if (image_data == nullptr || *image_size < needed) {
    *image_size = needed;
    // From here on dpfpdd_cancel takes effect on this handle, even before the second call arrives.
    // That call then finds the cancel already set and returns without waiting.
    h->begun = true;
    return DPFPDD_E_MORE_DATA;
  }
  ++s.blocked;
  // Wakes simdp_wait_blocked. The mutex is held until the wait below releases it, so a test that
  // sees blocked > 0 knows the capture is really waiting. A capture that finds its finger at once
  // never releases the lock here and goes unseen.
  s.cv.notify_all();
  bool came = AwaitFinger(s, lock, dev, timeout_ms);
  --s.blocked;
  // The old pointer may dangle, since the wait released the lock and a close may have erased the
  // handle. Look it up again before any use.
  h = s.Find(dev);
  if (h == nullptr) return kInvalidDevice;  // closed while waiting (counted by dpfpdd_close)
  h->begun = false;
  result->score = 0;
  result->success = 0;
  // Checked before the finger, so a cancel wins when both are there, and the unused finger stays
  // for the next capture. The flag is cleared so that it ends one capture only.
  if (h->cancel) {
    h->cancel = false;
    result->quality = DPFPDD_QUALITY_CANCELED;
    return DPFPDD_SUCCESS;
  }
  if (!came) {
    // A time-out, like a cancel, is a successful call: the caller has to read `success` and
    // `quality`, not the return value.
    result->quality = DPFPDD_QUALITY_TIMED_OUT;
    return DPFPDD_SUCCESS;
  }
  Finger f{1, DPFPDD_QUALITY_GOOD};
  // The one-shot finger goes before a lying one. Only an image of the lying finger is recorded
  // through Taken, so simdp_last_placement ignores simdp_finger.
  if (s.finger) {
    f = *s.finger;
    s.finger.reset();
  } else {
    s.lying.Taken();
  }
  result->success = f.success;
  result->quality = f.quality;
  // With `success` 0 the buffer, the image size and `info` are left as the caller passed them.
  if (f.success) {
    RidgeImage(image_data, s.width, s.height);
    *image_size = needed;
    result->info = {sizeof(dpfpdd_image_info), s.width, s.height, s.res, s.bpp};
  }
  return DPFPDD_SUCCESS;
}

}  // namespace

extern "C" {

int32_t dpfpdd_init() {
  std::lock_guard lock(S().mu);
  S().script.Log("dpfpdd_init");
  // Injected appends its note to the last log line, so it must follow Log with the lock held
  // throughout.
  return S().script.Injected("dpfpdd_init").value_or(DPFPDD_SUCCESS);
}

int32_t dpfpdd_exit() {
  std::lock_guard lock(S().mu);
  S().script.Log("dpfpdd_exit");
  return S().script.Injected("dpfpdd_exit").value_or(DPFPDD_SUCCESS);
}

int32_t dpfpdd_version(struct dpfpdd_version* ver) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfpdd_version size=" + std::to_string(ver->size));
  if (auto r = s.script.Injected("dpfpdd_version")) return *r;
  // The word `struct` is needed here, because inside this function the plain name means the
  // function.
  if (ver->size != sizeof(struct dpfpdd_version)) return kInvalidParameter;
  ver->lib_ver = s.version;
  ver->api_ver = {1, 0, 0};
  return DPFPDD_SUCCESS;
}

int32_t dpfpdd_query_devices(uint32_t* dev_cnt, dpfpdd_dev_info* dev_infos) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfpdd_query_devices count=" + std::to_string(*dev_cnt));
  if (auto r = s.script.Injected("dpfpdd_query_devices")) return *r;
  uint32_t n = static_cast<uint32_t>(s.readers.size());
  if (*dev_cnt < n) {
    *dev_cnt = n;
    // Plugged in after the count was reported, so the caller's next call is one short. With one
    // reader present, a query with 0 reports 1, then a query with 1 gets "more data" again and the
    // count 2.
    if (s.plug_after_query) s.readers.push_back(*s.plug_after_query);
    s.plug_after_query.reset();
    return DPFPDD_E_MORE_DATA;
  }
  // Every record's size is checked before the first one is written, so a refused call changes none
  // of them.
  for (uint32_t i = 0; i < n; ++i) {
    if (dev_infos[i].size != sizeof(dpfpdd_dev_info)) return kInvalidParameter;
  }
  for (uint32_t i = 0; i < n; ++i) dev_infos[i] = s.readers[i];
  *dev_cnt = n;
  return DPFPDD_SUCCESS;
}

int32_t dpfpdd_open(char* dev_name, DPFPDD_DEV* pdev) {
  Sim& s = S();
  std::unique_lock lock(s.mu);
  if (int delay = s.open_delay_ms; delay > 0) {
    // The delay was copied under the lock and is slept without it, so other calls go on meanwhile.
    // The call is logged after the sleep, and the readers are looked at only then: one unplugged
    // during the delay is not found.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
  }
  s.script.Log(std::string("dpfpdd_open name=") + dev_name);
  if (auto r = s.script.Injected("dpfpdd_open")) return *r;
  for (const auto& r : s.readers) {
    if (std::strcmp(r.name, dev_name) != 0) continue;
    // Each open gets a new handle, so the same reader can be open several times.
    uintptr_t id = s.next_handle++;
    s.handles[id] = Handle{dev_name};
    *pdev = reinterpret_cast<DPFPDD_DEV>(id);
    return DPFPDD_SUCCESS;
  }
  return kInvalidParameter;
}

int32_t dpfpdd_close(DPFPDD_DEV dev) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfpdd_close");
  // An injected result leaves the handle open, and simdp_open_handles still counts it.
  if (auto r = s.script.Injected("dpfpdd_close")) return *r;
  Handle* h = s.Open(dev);
  if (h == nullptr) return kInvalidDevice;
  if (h->begun && s.blocked > 0) {
    ++s.faults;
    s.script.Log("fault: closed under a blocked capture");
  }
  s.handles.erase(reinterpret_cast<uintptr_t>(dev));
  // Lets a capture waiting on this handle notice that it is gone and return the invalid-device
  // error.
  s.cv.notify_all();
  return DPFPDD_SUCCESS;
}

int32_t dpfpdd_get_device_capabilities(DPFPDD_DEV dev, dpfpdd_dev_caps* caps) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfpdd_get_device_capabilities size=" + std::to_string(caps->size));
  if (auto r = s.script.Injected("dpfpdd_get_device_capabilities")) return *r;
  if (s.Open(dev) == nullptr) return kInvalidDevice;
  // A caller with an 88-byte record, when simdp_set_caps installed 120 bytes, gets "more data" and
  // the size 120, and has to call again with that much room.
  if (caps->size < s.caps.size()) {
    caps->size = static_cast<uint32_t>(s.caps.size());
    return DPFPDD_E_MORE_DATA;
  }
  std::memcpy(caps, s.caps.data(), s.caps.size());
  return DPFPDD_SUCCESS;
}

int32_t dpfpdd_capture(DPFPDD_DEV dev, dpfpdd_capture_param* param, uint32_t timeout_ms,
                       dpfpdd_capture_result* result, uint32_t* image_size, uint8_t* image_data) {
  Sim& s = S();
  std::unique_lock lock(s.mu);
  // Taken and zeroed under the lock, so a single call sleeps. That is the next one of either kind,
  // often the size query.
  if (int delay = std::exchange(s.next_capture_delay_ms, 0); delay > 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
  }
  // The cast shows the infinite time-out, 0xFFFFFFFF, as -1.
  s.script.Log("dpfpdd_capture timeout=" + std::to_string(static_cast<int32_t>(timeout_ms)) +
               " res=" + std::to_string(param->image_res) + " fmt=" +
               std::to_string(param->image_fmt) + " proc=" + std::to_string(param->image_proc) +
               " size=" + std::to_string(*image_size) + (image_data ? " buffer" : ""));
  if (auto r = s.script.Injected("dpfpdd_capture")) return *r;
  // Size queries still answer, since only a call with a buffer gets here. `blocked` is not raised,
  // so simdp_wait_blocked does not report such a capture.
  if (image_data != nullptr && simsdk::CaptureNeverEnds("SIMDP_CAPTURE_NEVER_ENDS")) {
    simsdk::BlockForever(lock);
  }
  if (param->size != sizeof(dpfpdd_capture_param) || result->size != sizeof(dpfpdd_capture_result) ||
      result->info.size != sizeof(dpfpdd_image_info)) {
    return kInvalidParameter;
  }
  return Capture(s, lock, dev, timeout_ms, result, image_size, image_data);
}

int32_t dpfpdd_cancel(DPFPDD_DEV dev) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("dpfpdd_cancel");
  if (auto r = s.script.Injected("dpfpdd_cancel")) return *r;
  Handle* h = s.Open(dev);
  if (h == nullptr) return kInvalidDevice;
  // Without a size query before it, the cancel has no effect but still answers success.
  if (h->begun) h->cancel = true;  // ends the capture that is (or is about to be) blocked
  s.cv.notify_all();
  return DPFPDD_SUCCESS;
}

int32_t dpfpdd_reset(DPFPDD_DEV dev) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log(std::string("dpfpdd_reset") + (dev ? "" : " null"));
  if (auto r = s.script.Injected("dpfpdd_reset")) return *r;
  // Uses Find, not Open, so a null or closed handle gives an error here without counting as a
  // fault.
  return s.Find(dev) ? DPFPDD_SUCCESS : kInvalidDevice;
}

// ---- control

void simdp_reset(void) {
  std::lock_guard lock(S().mu);
  S().Reset();
}

void simdp_add_reader(const void* info) {
  std::lock_guard lock(S().mu);
  S().readers.push_back(*static_cast<const dpfpdd_dev_info*>(info));
}

void simdp_unplug_all(void) {
  std::lock_guard lock(S().mu);
  S().readers.clear();
}

void simdp_delay_open(int ms) {
  std::lock_guard lock(S().mu);
  S().open_delay_ms = ms;
}

void simdp_plug_after_query(const void* info) {
  std::lock_guard lock(S().mu);
  S().plug_after_query = *static_cast<const dpfpdd_dev_info*>(info);
}

void simdp_set_version(int32_t major, int32_t minor, int32_t maintenance) {
  std::lock_guard lock(S().mu);
  // Changes the library version only; dpfpdd_version always reports API version 1.0.0.
  S().version = {major, minor, maintenance};
}

void simdp_set_caps(const void* record, uint32_t bytes) {
  std::lock_guard lock(S().mu);
  auto* p = static_cast<const uint8_t*>(record);
  S().caps.assign(p, p + bytes);
  std::memcpy(S().caps.data(), &bytes, sizeof bytes);
}

void simdp_set_image(uint32_t width, uint32_t height, uint32_t res, uint32_t bpp) {
  std::lock_guard lock(S().mu);
  S().width = width, S().height = height, S().res = res, S().bpp = bpp;
}

void simdp_inject(const char* function, int32_t result) {
  std::lock_guard lock(S().mu);
  // Size queries use up injections too: one result queued for dpfpdd_capture goes to the first of
  // a capture's two calls.
  S().script.Inject(function, result);
}

void simdp_finger(int32_t success, uint32_t quality) {
  std::lock_guard lock(S().mu);
  S().finger = Finger{success, quality};
  S().cv.notify_all();
}

void simdp_finger_on(int on) {
  std::lock_guard lock(S().mu);
  S().lying.Set(on != 0);
  S().cv.notify_all();
}

int simdp_last_placement(void) {
  std::lock_guard lock(S().mu);
  // 0 until an image of a lying finger was taken. Automatic fingers count as placements as well.
  return S().lying.LastPlacement();
}

int simdp_faults(void) {
  std::lock_guard lock(S().mu);
  return S().faults;
}

void simdp_delay_next_capture(int ms) {
  std::lock_guard lock(S().mu);
  S().next_capture_delay_ms = ms;
}

int simdp_wait_blocked(int timeout_ms) {
  Sim& s = S();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.blocked > 0; });
}

int simdp_open_handles(void) {
  std::lock_guard lock(S().mu);
  return static_cast<int>(S().handles.size());
}

size_t simdp_call_log(char* out, size_t cap) {
  std::lock_guard lock(S().mu);
  // With `cap` 0 nothing is written and the length still comes back, so a caller can ask for it
  // first and then pass a buffer one byte longer for the NUL.
  return S().script.Copy(out, cap);
}

}  // extern "C"
