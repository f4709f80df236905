// A USB serial code reader: a scanner that sends one code per CR- or
// LF-terminated line over a serial port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/tty/serial.hpp"

namespace tarsel::terminal::tty {

namespace model = helvox::model;

// A capture ended because the reader was closed meanwhile.
extern const Error ErrCaptureCancelled;  // "capture cancelled"
// No port is plugged in at the reader's USB port path at the moment.
extern const Error ErrReaderAbsent;  // "reader not present"

// Finds the device node that the reader's USB port path has now.
using NodeResolver = std::function<Result<std::string>()>;

// How often a capture that waits for a code tells its wait report that the
// port is still alive (see Device::SetWaitReport).
inline constexpr std::chrono::milliseconds kWaitReportPeriod{2000};

// The longest code a capture accepts. A reader that sends more without a line
// end has its input dropped up to the next line end.
inline constexpr size_t kMaxCodeLength = 4096;

class Device : public helvox::devices::Device {
 public:
  // The reader `id` on the port `detail`; disconnected, not capturing. Ports
  // are opened through `opener`. With a `resolver`, every Open asks it for the
  // node afresh (after a re-plug the kernel may have given the reader's port
  // path another node); without one, the node of `detail` is opened.
  Device(std::string id, PortDetails detail, PortOpener opener = OpenPort,
         NodeResolver resolver = nullptr);
  ~Device() override;

  Error Cancel() override;
  Result<model::Capabilities> Capabilities() override;
  // One code: a list with one Image whose data are the code's bytes. Opens
  // the port first when it is not open.
  Result<std::vector<model::Image>> Capture() override;
  Error Close() override;
  Result<model::Description> Description() override;
  Result<model::Fingerprint> GetTemplate() override;
  std::string ID() override;
  Error LedConfig() override;
  Error LedControl() override;
  Error Open() override;
  Error Reset() override;
  Error StartStream() override;
  Result<model::State> State() override;
  Error StopStream() override;
  Error StreamImage() override;

  // Called on the capturing thread while a capture waits for a code: once the
  // port is open and its input cleared, then every kWaitReportPeriod while
  // nothing arrives and the port stays open. The reader loop counts these as
  // progress. Empty: none.
  using WaitReport = std::function<void()>;
  void SetWaitReport(WaitReport report);

  // Has every capture hand the codes it drops to `dropped` before it clears
  // the input: those that arrived complete while nobody was capturing, each
  // without its line end (a partial one as far as it came). Without a
  // handler the input is cleared unread. Called on the capturing thread.
  void OnDropped(std::function<void(std::string_view code)> dropped);

  const PortDetails& Detail() const { return port_detail_; }
  // The identifier, without the operation line of ID(): for the manager's
  // comparisons at every enumeration.
  const std::string& Uid() const { return id_; }
  const helvox::log::Logger& Logger() const { return log_ctx_; }

 private:
  void LogOperation(const char* name) const;
  // The open port, or null when disconnected.
  PortPtr CurrentPort();
  WaitReport CurrentWaitReport();
  bool Connected();
  // Closes the device if `port` is still its open port.
  void CloseIfCurrent(const PortPtr& port);
  Error CloseLocked();  // with state_mu_ held
  Result<std::string> ReadCode();
  // Hands what the port holds unread to the dropped-code handler, if any.
  void ReportDropped(Port& port);

  std::mutex capture_mu_;  // held for the whole of a capture
  const std::string id_;
  std::mutex state_mu_;  // guards port_, connected_ and wait_report_
  WaitReport wait_report_;
  PortPtr port_;
  const PortDetails port_detail_;
  bool connected_ = false;
  const Mode mode_;
  std::atomic<bool> is_capturing_{false};
  const helvox::log::Logger log_ctx_;
  const PortOpener opener_;
  const NodeResolver resolver_;
  std::mutex dropped_mu_;
  std::function<void(std::string_view)> dropped_;
};

}  // namespace tarsel::terminal::tty
