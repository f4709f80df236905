// The access controller: waits for the code readers, claims the GPIO lines,
// gives the ready pulse and runs one reader loop per known reader. Every
// scanned code becomes an access request; a granted one releases the door,
// watches the passage sensor and pulses the confirmation output.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"

namespace tarsel::controller {

// GPIO line offsets.
inline constexpr int kSensorInput = 70;
inline constexpr int kAntipassbackOutput = 54;
inline constexpr int kEntryInput = 69;
inline constexpr int kEntryRelease = 66;
inline constexpr int kEntryConfirm = 71;
inline constexpr int kExitInput = 73;
inline constexpr int kExitRelease = 67;
inline constexpr int kExitConfirm = 72;

// Reader identifiers: the name-based UUIDs of USB port paths 1.2 and 1.4.
inline constexpr std::string_view kEntryReaderID = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f";
inline constexpr std::string_view kExitReaderID = "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d";

// Timing of the access sequence. Tests may shorten them through Timing.
struct Timing {
  std::chrono::milliseconds ready_pulse{1000};
  std::chrono::milliseconds antipassback_pulse{2000};
  std::chrono::milliseconds release_window{4000};
  std::chrono::milliseconds sensor_watch{4000};
  std::chrono::milliseconds confirm_pulse{2000};
  std::chrono::milliseconds capture_retry{2000};
  std::chrono::milliseconds enumerate_retry{2000};
};

// The configuration key of the anti-passback code.
inline constexpr const char* kAntipassbackKey = "controller.antipassback_code";

// Sets the anti-passback code: nine bytes, "#", seven capital letters A-Z,
// "#". An empty or malformed value switches the feature off (a malformed one
// with a warning), so no ordinary code can ever match it. Returns whether the
// feature is on.
bool SetAntipassbackCode(std::string_view code);
// True when `code` is byte for byte the configured anti-passback code.
bool IsAntipassbackCode(std::string_view code);
// Whether `code` has the form of an anti-passback code.
bool ValidAntipassbackCode(std::string_view code);

using PinPtr = std::shared_ptr<terminal::gpio::Pin>;

class controler {
 public:
  // Sets everything up and starts the reader loops. May wait without limit
  // for readers; ending `ctx` stops that wait (the call then returns ctx's
  // error) and ends the reader loops it started.
  helvox::Error Start(const helvox::Context& ctx = helvox::Context::Background());

  void SetTiming(const Timing& t);
  Timing timing() const;

  // Waits for the reader loops started so far to end (they end with the
  // context given to Start, once their capture returns). For tests: the
  // production loops never end.
  void JoinLoops();

 private:
  friend controler* New();
  controler() = default;
  Timing timing_{};
  std::mutex loops_mu_;
  std::vector<std::thread> loops_;
};

// The process-wide controller. The first call creates it and starts the
// status heartbeat on its own thread; later calls return the same object.
controler* New();

// The reader loop: capture, decide, act, for as long as `ctx` lasts (the
// production loops run under the root context, which never ends). A missing
// line (null) is skipped: no pulse is given on it and a missing sensor never
// confirms a passage.
void EnableReaderOnline(const helvox::Context& ctx, helvox::devices::DevicePtr reader,
                        PinPtr readerInput, PinPtr release, PinPtr confirm, PinPtr sensor,
                        PinPtr antipassback, int readerNumber, const Timing& timing = Timing{});

}  // namespace tarsel::controller
