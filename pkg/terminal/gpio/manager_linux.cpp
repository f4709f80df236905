/*
 * Hands out one shared pin per line offset and can drive all outputs to 0 together. New opens the
 * chip and either makes the process-wide manager or puts the fresh chip into the closed one.
 * Adding a line returns the pin already stored or requests the line from the chip; a null chip
 * pointer is what marks the manager closed. The manager's mutex guards the chip and both maps,
 * while pins are closed and parked after it is released.
 */
#include "pkg/terminal/gpio/manager_linux.hpp"

#include <cerrno>
#include <vector>

#include "helvox/pkg/log/fatal_hook.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::terminal::gpio {

const helvox::Error ErrChipClosed = helvox::Error::New("gpio chip closed");

namespace {

helvox::Error NewLineError(const helvox::Error& cause) {
  return helvox::Errorf("gpio new line error: %w", cause);
}

}  // namespace

manager::manager(std::shared_ptr<Chip> chip, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), chip_(std::move(chip)) {}

helvox::Result<std::shared_ptr<Pin>> manager::AddInput(int offset) {
  return Add(offset, Direction::Input);
}

helvox::Result<std::shared_ptr<Pin>> manager::AddOutput(int offset) {
  return Add(offset, Direction::Output);
}

helvox::Result<std::shared_ptr<Pin>> manager::Add(int offset, Direction direction) {
  // Held across lookup and request, so two callers adding the same new offset cannot both ask the
  // chip for it: the second gets the first one's pin.
  std::lock_guard lock(mu_);
  if (auto it = pins_.find(offset); it != pins_.end()) {
    return std::shared_ptr<Pin>(it->second);
  }
  auto line = Request(offset, direction);
  if (!line.ok()) return NewLineError(line.error());
  auto p = std::make_shared<pin>(offset, std::move(line).value(), clock_, reports_);
  pins_.emplace(offset, p);
  is_output_[offset] = direction == Direction::Output;
  return std::shared_ptr<Pin>(std::move(p));
}

helvox::Result<std::unique_ptr<Line>> manager::Request(int offset, Direction direction) {
  if (!chip_) return ErrChipClosed;
  // Checked before the cast, which would turn -1 into 4294967295 where unsigned has 32 bits.
  if (offset < 0) return Errno(EINVAL);
  auto off = static_cast<unsigned>(offset);
  if (direction == Direction::Output) return chip_->RequestOutput(off, 0);
  auto line = chip_->RequestInput(off);
  if (helvox::Is(line.error(), Errno(EINVAL))) {
    helvox::log::Error()
        .Err(line.error())
        .Msg("gpio input request failed: the pull-up bias option needs Linux kernel 5.5 or later");
  }
  return line;
}

helvox::Error manager::Remove(int offset) {
  std::shared_ptr<pin> p;
  {
    std::lock_guard lock(mu_);
    auto it = pins_.find(offset);
    if (it == pins_.end()) return {};
    p = std::move(it->second);
    pins_.erase(it);
    is_output_.erase(offset);
  }
  // Closed outside the manager's mutex, so a slow release does not hold up the other lines.
  return p->close();
}

helvox::Error manager::Close() {
  std::map<int, std::shared_ptr<pin>> pins;
  std::shared_ptr<Chip> chip;
  {
    // Emptying everything in one locked step means a later add finds no chip and fails with
    // ErrChipClosed. A second Close finds nothing to do, reports nothing and returns no error.
    std::lock_guard lock(mu_);
    pins.swap(pins_);
    is_output_.clear();
    chip = std::move(chip_);
  }
  helvox::Error first;
  for (auto& [offset, p] : pins) {
    auto err = p->close();
    if (err && !first) first = err;
  }
  if (chip) {
    chip->Close();
    reports_->Chip(false);
  }
  return first;
}

bool manager::is_open() const {
  std::lock_guard lock(mu_);
  return chip_ != nullptr;
}

helvox::Error manager::ParkOutputs() {
  // These copies keep the pins alive while they are driven without the mutex, even if Remove drops
  // them from the map meanwhile.
  std::vector<std::shared_ptr<pin>> outputs;
  {
    std::lock_guard lock(mu_);
    for (auto& [offset, p] : pins_) {
      if (is_output_[offset]) outputs.push_back(p);
    }
  }
  helvox::Error first;
  for (auto& p : outputs) {
    auto err = p->Park();
    if (err && !first) first = helvox::Errorf("gpio park line %d: %w", p->offset(), err);
  }
  return first;
}

void manager::UnparkOutputs() {
  std::lock_guard lock(mu_);
  for (auto& [offset, p] : pins_) p->Unpark();
}

void manager::SetReports(Reports reports) { reports_->Set(std::move(reports)); }

void manager::Reopen(std::shared_ptr<Chip> chip) {
  {
    std::lock_guard lock(mu_);
    chip_ = std::move(chip);
  }
  // Reported after the mutex is released, so the hook may call is_open. New still holds the
  // instance mutex here, so the hook must not call New or ParkOutputs.
  reports_->Chip(true);
}

namespace {
struct Instance {
  std::mutex mu;
  manager* instance = nullptr;  // lives until the process ends
};
Instance& TheInstance() {
  static auto* i = new Instance;
  return *i;
}
// A fatal log entry ends the process at once: no output may stay on.
void ParkOnFatal() { (void)ParkOutputs(); }

}  // namespace

helvox::Error ParkOutputs() {
  manager* m = nullptr;
  {
    std::lock_guard lock(TheInstance().mu);
    // The manager is never deleted, so the pointer stays valid after the unlock and the lines are
    // driven without blocking New.
    m = TheInstance().instance;
  }
  return m ? m->ParkOutputs() : helvox::Error();
}

helvox::Result<manager*> New() {
  std::lock_guard lock(TheInstance().mu);
  manager*& instance = TheInstance().instance;
  // The mutex is held until the chip is open, so simultaneous first calls open it once. A failed
  // opening leaves the instance as it was.
  if (instance != nullptr && instance->is_open()) return instance;
  auto chip = OpenChip(ChipSetting());
  if (!chip.ok()) {
    helvox::log::Error().Err(chip.error()).Msg("gpio new chip error");
    return helvox::Errorf("gpio new chip error: %w", chip.error());
  }
  if (instance == nullptr) {
    instance = new manager(std::move(chip).value());
    helvox::log::SetFatalHook(ParkOnFatal);
  } else {
    instance->Reopen(std::move(chip).value());
  }
  return instance;
}

}  // namespace tarsel::terminal::gpio
