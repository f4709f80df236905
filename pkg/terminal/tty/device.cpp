/*
 * Runs a serial reader as a capture device. Capture opens the port if needed, offers old input to
 * the dropped-code handler, clears the input and then feeds reads to a CodeAssembler until a line
 * is complete; the port stays open for the next capture. One mutex admits one capture at a time,
 * while another guards the port and is not held during reads, so Close can end a capture from a
 * different thread. A reader that went away is closed here, and with a resolver the next Open
 * looks up its node again.
 */
#include "pkg/terminal/tty/device.hpp"

#include <charconv>
#include <utility>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/terminal/tty/code.hpp"

namespace tarsel::terminal::tty {

using helvox::Errorf;
namespace devices = helvox::devices;

const Error ErrCaptureCancelled = Error::New("capture cancelled");
const Error ErrReaderAbsent = Error::New("reader not present");

namespace {

constexpr size_t kReceiveBufferSize = 10240;

helvox::log::Logger DeviceLogger(const std::string& id, const PortDetails& detail) {
  return helvox::log::Logger()
      .With("device", "serial")
      .With("uid", id)
      .With("port", detail.name)
      .With("serial", detail.serial_number);
}

// The value of a hexadecimal text such as "0483".
Result<uint32_t> ParseHex(const std::string& text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes neither a sign nor a 0x prefix here: "0483" gives 1155, while "0x0483" stops
  // at the x and fails as invalid syntax, as does an empty text.
  auto [stop, ec] = std::from_chars(text.data(), end, value, 16);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parsing %s: value out of range", helvox::QuoteJSON(text));
  }
  if (ec != std::errc() || stop != end) {
    return Errorf("parsing %s: invalid syntax", helvox::QuoteJSON(text));
  }
  return value;
}

// Keeps the flag true for a scope, so it falls back to false on each way out of Capture, failures
// included.
class CapturingMark {
 public:
  explicit CapturingMark(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~CapturingMark() { flag_ = false; }
  CapturingMark(const CapturingMark&) = delete;
  CapturingMark& operator=(const CapturingMark&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// log_ctx_ is built from id_ and port_detail_, which works because the class declares both before
// it; members are initialized in declaration order, not in list order.
Device::Device(std::string id, PortDetails detail, PortOpener opener, NodeResolver resolver)
    : id_(std::move(id)),
      port_detail_(std::move(detail)),
      mode_{.baud_rate = 9600, .data_bits = 8, .parity = Parity::None, .stop_bits = 1},
      log_ctx_(DeviceLogger(id_, port_detail_)),
      opener_(std::move(opener)),
      resolver_(std::move(resolver)) {}

Device::~Device() = default;

void Device::LogOperation(const char* name) const {
  log_ctx_.Debug().Str("operation", name).Send();
}

PortPtr Device::CurrentPort() {
  std::lock_guard lock(state_mu_);
  return connected_ ? port_ : nullptr;
}

Device::WaitReport Device::CurrentWaitReport() {
  std::lock_guard lock(state_mu_);
  return wait_report_;
}

void Device::SetWaitReport(WaitReport report) {
  std::lock_guard lock(state_mu_);
  wait_report_ = std::move(report);
}

bool Device::Connected() {
  std::lock_guard lock(state_mu_);
  return connected_;
}

Error Device::Cancel() {
  LogOperation("Cancel");
  return {};
}

Result<model::Capabilities> Device::Capabilities() {
  LogOperation("Capabilities");
  model::Capabilities caps;
  caps.can_capture = true;
  return caps;
}

Result<std::vector<model::Image>> Device::Capture() {
  LogOperation("Capture");
  // Taken before the mark is set and released after the mark is gone, so a capture that waits here
  // can't have its flag cleared by the one that ends.
  std::lock_guard capture(capture_mu_);
  CapturingMark mark(is_capturing_);
  if (!Connected()) {
    if (Error err = Open()) return Errorf("could not capture: %w", err);
  }
  auto code = ReadCode();
  if (!code.ok()) return Errorf("could not read: %w", code.error());
  model::Image image;
  image.data = std::move(*code);
  return std::vector<model::Image>{std::move(image)};
}

Result<std::string> Device::ReadCode() {
  std::vector<char> receive(kReceiveBufferSize);
  CodeAssembler code(kMaxCodeLength);
  PortPtr port = CurrentPort();
  if (!port) return ErrCaptureCancelled;
  // Must come before the reset, which throws away the unread bytes that the handler is to get.
  ReportDropped(*port);
  if (Error err = port->ResetInputBuffer()) {
    // A reader unplugged while nobody read: close, so the next capture opens
    // whatever node its port path has by then.
    if (helvox::Is(err, ErrPortClosed)) CloseIfCurrent(port);
    return Errorf("could not reset input buffer: %w", err);
  }
  // The port is open and listens: told now and at least every period while
  // it stays so, whether nothing comes or a code without end keeps coming.
  WaitReport waiting = CurrentWaitReport();
  auto last_report = std::chrono::steady_clock::now();
  if (waiting) waiting();
  for (;;) {
    // Null after a Close, another object after a Close and an Open: either way this capture is
    // over. The local `port` keeps the old object alive, so a new port can't sit at the same
    // address and pass for it.
    if (CurrentPort() != port) return ErrCaptureCancelled;
    auto n = port->ReadFor(receive, kWaitReportPeriod);
    auto now = std::chrono::steady_clock::now();
    bool nothing_yet = !n.ok() && helvox::Is(n.error(), ErrNothingYet);
    // A timeout reports at once; arriving bytes report only when 2000 ms have gone by since the
    // last report, so chunks every 500 ms lead to a report at about every fourth one.
    if (waiting && (nothing_yet || now - last_report >= kWaitReportPeriod)) {
      waiting();
      last_report = now;
    }
    if (nothing_yet) continue;
    if (!n.ok()) {
      log_ctx_.Error().Err(n.error()).Send();
      if (helvox::Is(n.error(), ErrPortClosed)) CloseIfCurrent(port);
      return n.error();
    }
    if (*n == 0) return code.Take();
    switch (code.Add(std::string_view(receive.data(), *n))) {
      case CodeAssembler::Step::Done: return code.Take();
      case CodeAssembler::Step::Dropped:
        log_ctx_.Warn()
            .Int("limit", static_cast<long long>(kMaxCodeLength))
            .Msg("code too long, dropped up to the next line end");
        break;
      case CodeAssembler::Step::More: break;
    }
  }
}

void Device::OnDropped(std::function<void(std::string_view code)> dropped) {
  std::lock_guard lock(dropped_mu_);
  dropped_ = std::move(dropped);
}

void Device::ReportDropped(Port& port) {
  std::function<void(std::string_view)> dropped;
  {
    std::lock_guard lock(dropped_mu_);
    // Copied so that the handler runs without dropped_mu_ held and may itself call OnDropped
    // without a deadlock.
    dropped = dropped_;
  }
  if (!dropped) return;
  // Errors show again at the input reset that follows.
  auto waiting = port.ReadWaiting(kReceiveBufferSize);
  if (!waiting.ok()) return;
  std::string_view rest = *waiting;
  // For "A\r\nB" this reports "A", passes over the empty piece between CR and LF, and reports "B"
  // although its line end has not come.
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view code = rest.substr(0, end);
    if (!code.empty()) dropped(code);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

Error Device::Close() {
  LogOperation("Close");
  std::lock_guard lock(state_mu_);
  // A capture blocked in a read does not hold state_mu_, so the port can be closed under it; with
  // a port from OpenPort, that read then returns ErrPortClosed.
  return CloseLocked();
}

void Device::CloseIfCurrent(const PortPtr& port) {
  LogOperation("Close");
  std::lock_guard lock(state_mu_);
  // Another thread may have closed and reopened the device since the call on `port` failed; the
  // newer port must stay open.
  if (port_ == port) (void)CloseLocked();
}

Error Device::CloseLocked() {
  if (!connected_) return {};
  if (Error err = port_->Close()) return Errorf("could not close port: %w", err);
  port_.reset();
  connected_ = false;
  return {};
}

Result<model::Description> Device::Description() {
  LogOperation("Description");
  auto vendor = ParseHex(port_detail_.vid);
  if (!vendor.ok()) return Errorf("could not convert vendor id: %w", vendor.error());
  auto product = ParseHex(port_detail_.pid);
  if (!product.ok()) return Errorf("could not convert product id: %w", product.error());
  model::Description d;
  d.name = port_detail_.name;
  d.vendor_name = "Custom";
  d.product_name = port_detail_.product;
  d.serial_number = port_detail_.serial_number;
  d.vendor_id = *vendor;
  d.product_id = *product;
  d.hardware_version = fmt::sprintf("%d.%d.%d", 0, 0, 0);
  d.firmware_version = fmt::sprintf("%d.%d.%d", 0, 0, 0);
  d.modality = model::MODALITY_INVALID;
  d.technology = model::TECHNOLOGY_INVALID;
  return d;
}

Result<model::Fingerprint> Device::GetTemplate() {
  LogOperation("GetTemplate");
  return devices::ErrNotSupported;
}

std::string Device::ID() {
  LogOperation("ID");
  return id_;
}

Error Device::LedConfig() {
  LogOperation("LedConfig");
  return devices::ErrNotImplemented;
}

Error Device::LedControl() {
  LogOperation("LedControl");
  return devices::ErrNotImplemented;
}

Error Device::Open() {
  LogOperation("Open");
  std::lock_guard lock(state_mu_);
  if (connected_) return {};
  std::string node = port_detail_.name;
  // The resolver and the opener run with state_mu_ held, so neither may call back into a method of
  // this device that takes it.
  if (resolver_) {
    auto current = resolver_();
    if (!current.ok()) return Errorf("could not open port: %w", current.error());
    node = std::move(*current);
  }
  auto port = opener_(node, mode_);
  if (!port.ok()) return Errorf("could not open port: %w", port.error());
  port_ = std::move(*port);
  connected_ = true;
  return {};
}

Error Device::Reset() {
  LogOperation("Reset");
  return devices::ErrNotImplemented;
}

Error Device::StartStream() {
  LogOperation("StartStream");
  return devices::ErrNotImplemented;
}

Result<model::State> Device::State() {
  LogOperation("State");
  // An atomic read without a lock, so the answer comes at once even while a capture holds
  // capture_mu_.
  return is_capturing_ ? model::STATE_BUSY : model::STATE_READY;
}

Error Device::StopStream() {
  LogOperation("StopStream");
  return devices::ErrNotImplemented;
}

Error Device::StreamImage() {
  LogOperation("StreamImage");
  return devices::ErrNotImplemented;
}

}  // namespace tarsel::terminal::tty
