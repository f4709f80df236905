// A simulated libScanAPI.so for the tests: scanners on interface slots, a
// 7-byte user memory per scanner that outlives power cycles and processes,
// fingers that arrive after a delay, injected failures and a call log.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <type_traits>

#include "tests/simsdk_ftr_ib/sim_script.hpp"
#include "tests/simsdk_ftr_ib/simftr.h"
#include "tests/simsdk_ftr_ib/vendor/ftrscanapi.h"

using simsdk_ftr_ib::Injection;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kInvalidParameter = FTR_ERROR_INVALID_PARAMETER;
constexpr uint32_t kPortUnreachable = FTR_ERROR_PORT_UNREACHABLE;
using Memory = std::array<uint8_t, 7>;

// One simulated scanner, kept by slot in Sim::scanners. ApplyEnvironment and simftr_attach fill it
// by position (config, finger_at, auto_finger_ms, hold_ms), so moving these fields or putting one
// between them changes what those initialisers set.
struct Scanner {
  simftr_scanner config{};
  // Empty means no finger; a time still to come means one is on its way, a past one that it lies
  // on the scanner.
  std::optional<Clock::time_point> finger_at;
  // True while a finger lies on the scanner; an automatic finger that was
  // held long enough is lifted (and comes again at the next capture).
  bool FingerOn() {
    if (!finger_at || Clock::now() < *finger_at) return false;
    // With SIMFTR_FINGER_MS=500 and a hold of 300, a first poll at 0 ms sets the finger for 500,
    // polls from 500 up to 800 see it, and a poll at 850 lifts it here and gets false. The poll
    // after that finds finger_at empty and starts the next finger.
    if (auto_finger_ms >= 0 && hold_ms > 0 &&
        Clock::now() >= *finger_at + std::chrono::milliseconds(hold_ms)) {
      finger_at.reset();
      return false;
    }
    return true;
  }
  // From SIMFTR_FINGER_MS: the first poll of a capture puts a finger this
  // many ms ahead, the frame read lifts it; negative: only simftr_finger.
  int32_t auto_finger_ms = -1;
  int32_t hold_ms = 0;      // SIMFTR_FINGER_HOLD_MS: the automatic finger stays this long
  int placements = 0;       // times a finger was put on
  int last_placement = 0;   // the placement the last frame was read of
};

// A handle names a slot, not a Scanner: once its scanner is detached it fails in ScannerOf, and it
// works again when a scanner is attached to the same slot. Inversion belongs to the handle, so two
// handles on one slot can differ.
struct Handle {
  int32_t slot;
  bool inverted = false;
};

// State of the whole simulated library, one per process. The members don't lock; they rely on the
// caller holding mu, except while S() is still building the object. As mu isn't recursive, they
// must not take it themselves.
struct Sim {
  std::mutex mu;
  std::condition_variable cv;
  simsdk_ftr_ib::Script script;
  std::map<int32_t, Scanner> scanners;
  std::map<uintptr_t, Handle> handles;
  // Starts above zero because a null handle means a failed open. Reset leaves the counter alone,
  // so ids given out after a reset differ from the earlier ones.
  uintptr_t next_handle = 0x1000;
  std::string memory_dir;
  std::map<std::string, Memory> memories;
  int polls = 0;
  // Handles the driver closed; a call with one of them, or a second close,
  // is a fault (a real library may crash on it).
  std::set<uintptr_t> closed;
  int faults = 0;

  void Reset() {
    script.Reset();
    scanners.clear();
    handles.clear();
    memories.clear();
    polls = 0;
    closed.clear();
    faults = 0;
    // Read again at each reset, which drops a folder set by simftr_set_memory_dir. The clearing
    // above covers only memories held in the process; .mem files in the folder stay.
    const char* dir = std::getenv("SIMFTR_MEMORY_DIR");
    memory_dir = dir ? dir : "";
  }
  void Fault(const std::string& what) {
    ++faults;
    script.Log("fault: " + what);
  }
  Handle* Find(FTRHANDLE h) {
    // Each lookup with a closed handle counts, so one ftrScanGetFrame on it adds two faults: one
    // from SlotOf while the log line is built, one from ScannerOf. An id that was never issued
    // gives null without a fault.
    if (closed.count(reinterpret_cast<uintptr_t>(h))) Fault("call with a closed handle");
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    return it == handles.end() ? nullptr : &it->second;
  }
  std::string MemoryFile(const std::string& name) const { return memory_dir + "/" + name + ".mem"; }
  // An unknown name, a missing file and a file shorter than 7 bytes all read as seven zero bytes,
  // so a new scanner starts with a blank memory.
  Memory Read(const std::string& name) {
    Memory m{};
    if (memory_dir.empty()) {
      auto it = memories.find(name);
      return it == memories.end() ? m : it->second;
    }
    std::ifstream in(MemoryFile(name), std::ios::binary);
    in.read(reinterpret_cast<char*>(m.data()), m.size());
    return in.gcount() == 7 ? m : Memory{};
  }
  void Write(const std::string& name, const Memory& m) {
    if (memory_dir.empty()) {
      memories[name] = m;
      return;
    }
    std::error_code ignored;  // a folder that cannot be made fails the write below
    std::filesystem::create_directories(memory_dir, ignored);
    // Written beside the target and then renamed over it, so another process reading the .mem file
    // doesn't meet a half-written one. The inner block closes the stream first; without it the
    // bytes could still sit in the stream's buffer at the rename.
    std::string tmp = MemoryFile(name) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(m.data()), m.size());
    }
    std::rename(tmp.c_str(), MemoryFile(name).c_str());
  }
};

// Unset and empty both give the fallback; text that isn't a number gives 0, as atoi does.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A scanner as the tests' typical one: 320x480 frames, named sim-ftr-<n>
// (its user memory's name, so its serial outlives the process when
// SIMFTR_MEMORY_DIR is set).
simftr_scanner TypicalScanner(int n) {
  simftr_scanner c{};
  std::snprintf(c.name, sizeof c.name, "sim-ftr-%d", n);
  const uint16_t api[4] = {9, 9, 9, 9}, hw[4] = {1, 2, 3, 4}, fw[4] = {5, 6, 7, 8};
  std::memcpy(c.api_version, api, sizeof api);
  std::memcpy(c.hardware_version, hw, sizeof hw);
  std::memcpy(c.firmware_version, fw, sizeof fw);
  c.width = 320;
  c.height = 480;
  c.image_size = 320 * 480;
  return c;
}

// Defaults for a process that cannot call the control functions (the tarsel
// binary): SIMFTR_SCANNERS scanners on slots 0, 1, …, SIMFTR_FINGER_MS and
// SIMFTR_FINGER_HOLD_MS (how long the automatic finger stays; 0: until its
// frame is read).
// Applied once at start, not on simftr_reset.
void ApplyEnvironment(Sim& s) {
  int finger_ms = EnvInt("SIMFTR_FINGER_MS", -1);
  int hold_ms = EnvInt("SIMFTR_FINGER_HOLD_MS", 0);
  // Scanner n sits on slot n - 1: SIMFTR_SCANNERS=2 puts sim-ftr-1 on slot 0 and sim-ftr-2 on slot
  // 1. The cap keeps them on slots that ftrScanGetInterfaces lists.
  for (int n = 1; n <= EnvInt("SIMFTR_SCANNERS", 0) && n <= FTR_MAX_INTERFACE_NUMBER; ++n) {
    s.scanners[n - 1] = Scanner{TypicalScanner(n), std::nullopt, finger_ms, hold_ms};
  }
}

Sim& S() {
  // Built once on first use, even with several threads, and never deleted, so a thread still
  // calling during process exit finds it alive. Reset must run before ApplyEnvironment because it
  // clears the scanners that one adds.
  static Sim* sim = [] {
    auto* s = new Sim();
    s->Reset();
    ApplyEnvironment(*s);
    return s;
  }();
  return *sim;
}

// Kept per thread, so ftrScanGetLastError has to be called on the thread whose call failed.
thread_local uint32_t last_error = 0;

std::string Hex(const uint8_t* b, size_t n) {
  std::string out;
  // Room for a space, two digits and the NUL; the bytes 0x01 0xab become "01 ab".
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    out += buf;
  }
  return out;
}

// Logs the call and applies an injection that is due; true when it applied
// (then *result holds what to return).
bool Begin(Sim& s, const char* function, const std::string& line, FTR_BOOL* result) {
  // Logged before the injection is looked up, so calls that are made to fail still appear in the
  // log.
  s.script.Log(line);
  std::optional<Injection> i = s.script.Injected(function);
  if (!i) return false;
  last_error = i->error;
  *result = i->result;
  return true;
}

// The handle's scanner, or null with the last error set.
Scanner* ScannerOf(Sim& s, FTRHANDLE h) {
  Handle* handle = s.Find(h);
  if (handle == nullptr || !s.scanners.count(handle->slot)) {
    last_error = kInvalidParameter;
    return nullptr;
  }
  return &s.scanners[handle->slot];
}

std::string SlotOf(Sim& s, FTRHANDLE h) {
  Handle* handle = s.Find(h);
  return handle ? "slot=" + std::to_string(handle->slot) : "invalid";
}

// The sum wraps at 256: x=100, y=80 gives 100 + 240 = 340, stored as 84, and an inverted frame
// holds 255 - 84 = 171 there.
uint8_t Pixel(int32_t x, int32_t y) { return static_cast<uint8_t>(x + 3 * y); }

}  // namespace

extern "C" {

FTR_BOOL ftrScanGetInterfaces(FTRSCAN_INTERFACES_LIST* list) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  if (Begin(s, "ftrScanGetInterfaces", "ftrScanGetInterfaces", &r)) return r;
  for (int i = 0; i < FTR_MAX_INTERFACE_NUMBER; ++i) {
    // A scanner shows as connected whether or not a handle is open on it.
    list->InterfaceStatus[i] = s.scanners.count(i) ? 0 : FTRSCAN_INTERFACE_STATUS_DISCONNECTED;
  }
  return 1;
}

FTRHANDLE ftrScanOpenDeviceOnInterface(int slot) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  // Only an injected 0 fails the open. Any other injected result sets last_error and lets the open
  // go on, as there is no handle to return for it.
  if (Begin(s, "ftrScanOpenDeviceOnInterface",
            "ftrScanOpenDeviceOnInterface slot=" + std::to_string(slot), &r) &&
      r == 0) {
    return nullptr;
  }
  if (!s.scanners.count(slot)) {
    last_error = kPortUnreachable;
    return nullptr;
  }
  uintptr_t id = s.next_handle++;
  s.handles[id] = Handle{slot};
  return reinterpret_cast<FTRHANDLE>(id);
}

void ftrScanCloseDevice(FTRHANDLE h) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  s.script.Log("ftrScanCloseDevice " + SlotOf(s, h));
  // Only an id that was open moves to closed; one that was never issued is logged as invalid and
  // changes nothing.
  if (s.handles.erase(reinterpret_cast<uintptr_t>(h))) s.closed.insert(reinterpret_cast<uintptr_t>(h));
}

FTR_BOOL ftrScanGetDeviceInfo(FTRHANDLE h, FTRSCAN_DEVICE_INFO* info) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  std::string line =
      "ftrScanGetDeviceInfo " + SlotOf(s, h) + " size=" + std::to_string(info->dwStructSize);
  if (Begin(s, "ftrScanGetDeviceInfo", line, &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  // The size must match exactly, so a caller that didn't set it or uses another layout gets an
  // error. The comma expression stores the error and then yields 0.
  if (info->dwStructSize != sizeof *info) return last_error = kInvalidParameter, 0;
  info->byDeviceCompatibility = sc->config.compatibility;
  // A non-zero pattern, so that code relying on zeros in the reserved bytes shows up in a test.
  std::memset(info->byReserved, 0xAA, sizeof info->byReserved);
  return 1;
}

FTR_BOOL ftrScanGetVersion(FTRHANDLE h, FTRSCAN_VERSION_INFO* info) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  std::string line =
      "ftrScanGetVersion " + SlotOf(s, h) + " size=" + std::to_string(info->dwVersionInfoSize);
  if (Begin(s, "ftrScanGetVersion", line, &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  if (info->dwVersionInfoSize != sizeof *info) return last_error = kInvalidParameter, 0;
  auto put = [](FTRSCAN_VERSION& v, const uint16_t(&from)[4]) {
    v = {from[0], from[1], from[2], from[3]};
  };
  put(info->APIVersion, sc->config.api_version);
  put(info->HardwareVersion, sc->config.hardware_version);
  put(info->FirmwareVersion, sc->config.firmware_version);
  return 1;
}

FTR_BOOL ftrScanGetImageSize(FTRHANDLE h, FTRSCAN_IMAGE_SIZE* size) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  if (Begin(s, "ftrScanGetImageSize", "ftrScanGetImageSize " + SlotOf(s, h), &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  *size = {sc->config.width, sc->config.height, sc->config.image_size};
  return 1;
}

FTR_BOOL ftrScanRestore7Bytes(FTRHANDLE h, uint8_t* buffer) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  if (Begin(s, "ftrScanRestore7Bytes", "ftrScanRestore7Bytes " + SlotOf(s, h), &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  // The memory goes by the scanner's name, not by slot or handle, so a scanner attached elsewhere
  // under the same name gives the same bytes.
  Memory m = s.Read(sc->config.name);
  std::memcpy(buffer, m.data(), m.size());
  return 1;
}

FTR_BOOL ftrScanSave7Bytes(FTRHANDLE h, uint8_t* buffer) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  if (Begin(s, "ftrScanSave7Bytes", "ftrScanSave7Bytes " + SlotOf(s, h) + " " + Hex(buffer, 7),
            &r)) {
    return r;
  }
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  Memory m;
  std::memcpy(m.data(), buffer, m.size());
  s.Write(sc->config.name, m);
  return 1;
}

FTR_BOOL ftrScanSetOptions(FTRHANDLE h, FTR_DWORD mask, FTR_DWORD flags) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  char line[96];
  std::snprintf(line, sizeof line, "ftrScanSetOptions %s mask=0x%x flags=0x%x",
                SlotOf(s, h).c_str(), mask, flags);
  if (Begin(s, "ftrScanSetOptions", line, &r)) return r;
  if (ScannerOf(s, h) == nullptr) return 0;
  // Only bits in mask take effect: the invert bit in mask with flags 0 turns inversion off, and
  // without that bit in mask the setting stays. Find can't give null here, as ScannerOf has just
  // found the handle under the same lock.
  if (mask & FTR_OPTIONS_INVERT_IMAGE) s.Find(h)->inverted = (flags & FTR_OPTIONS_INVERT_IMAGE) != 0;
  return 1;
}

FTR_BOOL ftrScanIsFingerPresent(FTRHANDLE h, void* params) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  // Counted before injections and handle checks, so simftr_wait_polls also sees polls that fail.
  ++s.polls;
  s.cv.notify_all();
  FTR_BOOL r;
  std::string line = "ftrScanIsFingerPresent " + SlotOf(s, h) + (params ? " params" : "");
  if (Begin(s, "ftrScanIsFingerPresent", line, &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  // A finger already pending or lying isn't restarted, so the delay runs from the first poll. The
  // placement is counted when it is scheduled, not when the finger arrives.
  if (!sc->finger_at && sc->auto_finger_ms >= 0) {
    sc->finger_at = Clock::now() + std::chrono::milliseconds(sc->auto_finger_ms);
    ++sc->placements;
  }
  if (sc->FingerOn()) return 1;
  // No finger isn't an error; clearing the code keeps an older failure from being read as the
  // reason for this 0.
  last_error = 0;
  return 0;
}

FTR_BOOL ftrScanGetFrame(FTRHANDLE h, void* buffer, void* params) {
  Sim& s = S();
  std::lock_guard lock(s.mu);
  FTR_BOOL r;
  std::string line = "ftrScanGetFrame " + SlotOf(s, h) + (params ? " params" : "");
  if (Begin(s, "ftrScanGetFrame", line, &r)) return r;
  Scanner* sc = ScannerOf(s, h);
  if (sc == nullptr) return 0;
  const simftr_scanner& c = sc->config;
  sc->last_placement = sc->placements;
  // Without a hold time the read lifts the automatic finger, so the next poll starts a new delay
  // and a new placement. The frame is written whether or not a finger is on.
  if (sc->auto_finger_ms >= 0 && sc->hold_ms <= 0) sc->finger_at.reset();
  auto* out = static_cast<uint8_t*>(buffer);
  bool inverted = s.Find(h)->inverted;
  // The buffer must hold image_size bytes, and width must not be 0 if image_size is positive.
  for (int32_t i = 0; i < c.image_size; ++i) {
    uint8_t p = Pixel(i % c.width, i / c.width);
    out[i] = inverted ? static_cast<uint8_t>(255 - p) : p;
  }
  return 1;
}

FTR_DWORD ftrScanGetLastError() { return last_error; }

// ---- control

void simftr_reset(void) {
  std::lock_guard lock(S().mu);
  S().Reset();
}

void simftr_set_memory_dir(const char* dir) {
  std::lock_guard lock(S().mu);
  S().memory_dir = dir;
}

void simftr_attach(int32_t slot, const simftr_scanner* scanner) {
  std::lock_guard lock(S().mu);
  // Replaces whatever was on the slot, its finger and placement counts included; the -1 leaves the
  // automatic finger off.
  S().scanners[slot] = Scanner{*scanner, std::nullopt, -1};
}

void simftr_detach(int32_t slot) {
  std::lock_guard lock(S().mu);
  S().scanners.erase(slot);
}

void simftr_power_cycle(void) {
  std::lock_guard lock(S().mu);
  // The ids aren't added to closed, so a later call with one fails as an invalid parameter but is
  // no fault. Scanners and memories stay.
  S().handles.clear();
}

void simftr_set_memory(const char* name, const uint8_t bytes[7]) {
  std::lock_guard lock(S().mu);
  Memory m;
  std::memcpy(m.data(), bytes, m.size());
  S().Write(name, m);
}

void simftr_get_memory(const char* name, uint8_t out[7]) {
  std::lock_guard lock(S().mu);
  Memory m = S().Read(name);
  std::memcpy(out, m.data(), m.size());
}

void simftr_finger(int32_t slot, int32_t delay_ms) {
  std::lock_guard lock(S().mu);
  Scanner& sc = S().scanners[slot];
  if (delay_ms < 0) {
    sc.finger_at.reset();
  } else {
    sc.finger_at = Clock::now() + std::chrono::milliseconds(delay_ms);
    ++sc.placements;
  }
}

void simftr_inject(const char* function, int32_t skip, int32_t result, uint32_t error) {
  std::lock_guard lock(S().mu);
  S().script.Inject(function, Injection{skip, result, error});
}

int simftr_wait_polls(int32_t n, int timeout_ms) {
  Sim& s = S();
  std::unique_lock lock(s.mu);
  // n is compared with the total since the last reset, not since this call. wait_for gives up mu
  // while it sleeps, without which no poll could get in. The result is 1 when n is reached, 0 on
  // timeout.
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.polls >= n; });
}

int simftr_last_placement(int32_t slot) {
  std::lock_guard lock(S().mu);
  return S().scanners[slot].last_placement;
}

int simftr_faults(void) {
  std::lock_guard lock(S().mu);
  return S().faults;
}

int simftr_open_handles(void) {
  std::lock_guard lock(S().mu);
  return static_cast<int>(S().handles.size());
}

uint8_t simftr_pixel(int32_t x, int32_t y) { return Pixel(x, y); }

size_t simftr_call_log(char* out, size_t cap) {
  std::lock_guard lock(S().mu);
  return S().script.Copy(out, cap);
}

}  // extern "C"
