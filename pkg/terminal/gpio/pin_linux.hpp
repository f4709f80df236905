// The line interface Pin and its implementation on a requested GPIO line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/terminal/gpio/clock.hpp"
#include "pkg/terminal/gpio/line_io.hpp"

namespace tarsel::terminal::gpio {

// Returned by every operation on a pin that has been closed.
extern const helvox::Error ErrPinClosed;  // "gpio pin closed"
// Returned by writes to an output that has been parked at 0.
extern const helvox::Error ErrPinParked;  // "gpio pin parked at 0"

// The name of a line value: 0 "inactive", 1 "active", anything else "".
std::string_view ValueName(int value);

// The outcome of Listen: 1 on a confirmed activation, 0 when the context ended
// first. When reading the line failed, `err` is set and `value` tells whether
// the last sample before the failure was active (1) or not (0).
struct ListenResult {
  int value = 0;
  helvox::Error err;
};

// What the line manager tells its owner, so that the service can show it in
// its health report. Both hooks are optional and may be called from any
// thread (a pulse's off-switch runs on the pulse's own task).
struct Reports {
  // The chip was opened (true) or closed (false).
  std::function<void(bool open)> chip;
  // An output's off-switch failed: called with the error while the line may
  // still be on, and once more without an error when it is off again (or was
  // given back or parked, see pin::Blink).
  std::function<void(int offset, const helvox::Error& err)> output;
};

// The reports of one manager, shared with its pins; they may be replaced while
// the pins work.
class ReportSink {
 public:
  void Set(Reports reports);
  void Chip(bool open) const;
  void Output(int offset, const helvox::Error& err) const;

 private:
  mutable std::mutex mu_;
  Reports reports_;
};

// The retries of a failed off-switch: the first pause, doubled up to the
// longest; they go on until the line is off, given back or parked.
inline constexpr std::chrono::milliseconds kOffRetryFirst{20};
inline constexpr std::chrono::milliseconds kOffRetryMax{1000};

// One GPIO line as the access controller uses it.
class Pin {
 public:
  virtual ~Pin() = default;
  // Switches the line on now and off when `ctx` ends (one short-lived task).
  // A failed off-switch is retried (see pin::Blink).
  virtual helvox::Error Blink(const helvox::Context& ctx) = 0;
  // Waits for a confirmed activation of the input (see pin::Listen).
  virtual ListenResult Listen(const helvox::Context& ctx) = 0;
  virtual helvox::Result<int> Read() = 0;
  virtual helvox::Error TurnOff() = 0;
  virtual helvox::Error TurnOn() = 0;
  virtual helvox::Error Write(int value) = 0;
  // An input's edge events (Line::EdgeFd, Line::ReadEdges); none by default.
  virtual int EdgeFd() { return -1; }
  virtual helvox::Result<std::vector<Edge>> ReadEdges() { return std::vector<Edge>{}; }
};

// Polling period of Listen and the length of its confirmation window.
inline constexpr std::chrono::milliseconds kListenPoll{10};
inline constexpr std::chrono::milliseconds kListenWindow{100};
// Active samples a window needs for a confirmed activation.
inline constexpr int kListenMinActive = 5;

// A requested line. Made by the manager; operations may run from several
// threads, each one a single request to the line.
class pin final : public Pin, public std::enable_shared_from_this<pin> {
 public:
  pin(int offset, std::unique_ptr<Line> line, std::shared_ptr<Clock> clock,
      std::shared_ptr<ReportSink> reports = std::make_shared<ReportSink>());

  int offset() const { return offset_; }

  // On now; when `ctx` ends, the pulse's task writes 0. A relay that may have
  // stayed on is never left so: a failed off-switch is logged at error ("can't
  // switch output off", fields `line`, `retry_ms`), reported (Reports::output)
  // and tried again after kOffRetryFirst, doubling up to kOffRetryMax, until a
  // write of 0 holds ("output switched off again", field `attempts`) or the
  // line is given back or parked (the park drives it to 0 itself).
  helvox::Error Blink(const helvox::Context& ctx) override;
  // Polls every 10 ms; a sample is active when it is anything but 1. A window
  // opens at the first active sample and closes at the first sample taken more
  // than 100 ms later; with at least five active samples in it the activation
  // is confirmed ("OK ..." on standard output, result 1), otherwise the window
  // is dropped ("TIMEOUT ...") and the watch goes on until `ctx` ends.
  ListenResult Listen(const helvox::Context& ctx) override;
  helvox::Result<int> Read() override;
  helvox::Error TurnOff() override { return Write(0); }
  helvox::Error TurnOn() override { return Write(1); }
  helvox::Error Write(int value) override;
  // -1 once the pin is closed; ReadEdges then returns ErrPinClosed.
  int EdgeFd() override;
  helvox::Result<std::vector<Edge>> ReadEdges() override;

  // Marks the pin closed and releases the line; later operations return
  // ErrPinClosed, and an off-switch still retrying stops (its fault is
  // reported cleared: the line is no longer this process's). A second call
  // does nothing.
  helvox::Error close();
  bool closed() const;

  // Drives the line to 0 now and holds it there: later writes, including the
  // off-switch of a pulse still running, are refused with ErrPinParked, so
  // once Park has returned nothing drives the line again. Used when the
  // service stops.
  helvox::Error Park();
  // Accepts writes again (a service started anew in the same process).
  void Unpark();

 private:
  // The off-switch at the end of a pulse, retried until it holds.
  void SwitchOffAtEnd();
  // Write without its trace line.
  helvox::Error WriteLocked(int value);

  const int offset_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ReportSink> reports_;
  mutable std::mutex mu_;  // guards line_ and closed_ against close()
  std::unique_ptr<Line> line_;
  bool closed_ = false;
  bool parked_ = false;
};

}  // namespace tarsel::terminal::gpio
