// The process-wide GPIO line manager.
//
//   auto gpio = gpio::New();              // opens the chip on first use
//   auto sensor = gpio.value()->AddInput(70);
//   auto relay = gpio.value()->AddOutput(66);
//   auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 4s);
//   relay.value()->Blink(ctx);            // on now, off when ctx ends
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/terminal/gpio/chip_setting.hpp"
#include "pkg/terminal/gpio/clock.hpp"
#include "pkg/terminal/gpio/line_io.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"

namespace tarsel::terminal::gpio {

// Returned (wrapped) by requests on a manager whose chip has been closed.
extern const helvox::Error ErrChipClosed;  // "gpio chip closed"

class manager;
helvox::Result<manager*> New();

// Owns the open chip and one pin per requested line offset. The process-wide
// manager comes from New; tests may make their own around any Chip.
class manager {
 public:
  explicit manager(std::shared_ptr<Chip> chip, std::shared_ptr<Clock> clock = SystemClock());
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // The pin already requested at `offset`, whatever its direction, or a newly
  // requested input. A failed request stores nothing.
  helvox::Result<std::shared_ptr<Pin>> AddInput(int offset);
  // The pin already requested at `offset`, whatever its direction, or a newly
  // requested output that starts at 0.
  helvox::Result<std::shared_ptr<Pin>> AddOutput(int offset);

  // Releases one line and forgets it; pins handed out for it are closed. An
  // offset that was never requested is not an error.
  helvox::Error Remove(int offset);
  // Releases every line and closes the chip; returns the first failure. Pins
  // handed out are closed and requests fail until the chip is opened again
  // (the process-wide manager reopens it at the next New).
  helvox::Error Close();

  bool is_open() const;

  // Where the manager reports the chip's closing and reopening and the
  // outputs whose off-switch failed (see Reports); replaces earlier reports.
  void SetReports(Reports reports);

  // Drives every output requested so far to 0 and holds it there (see
  // pin::Park); returns the first failure after trying them all.
  helvox::Error ParkOutputs();
  // Lets the outputs be driven again.
  void UnparkOutputs();

 private:
  friend helvox::Result<manager*> New();
  // Puts a newly opened chip into a closed manager.
  void Reopen(std::shared_ptr<Chip> chip);
  enum class Direction { Input, Output };
  helvox::Result<std::shared_ptr<Pin>> Add(int offset, Direction direction);
  helvox::Result<std::unique_ptr<Line>> Request(int offset, Direction direction);

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<Chip> chip_;
  std::map<int, std::shared_ptr<pin>> pins_;
  std::map<int, bool> is_output_;
  const std::shared_ptr<ReportSink> reports_ = std::make_shared<ReportSink>();
};

// The process-wide manager. The first call opens the chip that ChipSetting()
// names; later calls return the same manager without opening anything. When
// opening fails, New logs "gpio new chip error", returns "gpio new chip
// error: %w" and the next call tries again. After the manager's Close, the
// next New opens the chip again into the same manager. Making the manager
// also sets the logger's fatal hook to ParkOutputs, so a fatal log entry,
// which ends the process, leaves no output on.
helvox::Result<manager*> New();

// Parks every output of the process-wide manager at 0, synchronously; nothing
// to do when no manager was made. Called on every way out of the service.
helvox::Error ParkOutputs();

}  // namespace tarsel::terminal::gpio
