#include "pkg/terminal/gpio/gpiod_chip.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <gpiod.hpp>
#include <system_error>

namespace tarsel::terminal::gpio {
namespace {

// libgpiod reports failures by throwing; they stop here and become values.
helvox::Error FromException(const std::exception_ptr& ex) {
  // Rethrowing lets one place sort the exception by type. system_error must be caught before its
  // base class std::exception, or the errno value, such as EBUSY for a line already in use, would
  // be reduced to text.
  try {
    std::rethrow_exception(ex);
  } catch (const std::system_error& e) {
    return Errno(e.code().value());
  } catch (const std::exception& e) {
    return helvox::Error::New(e.what());
  } catch (...) {
    return Errno(EIO);
  }
}

// Kernel timestamps further than this from the monotonic clock are taken for
// another clock (kernels before 5.7 stamped edges with the wall clock) and
// replaced by the time the edge was read.
constexpr std::chrono::minutes kTimestampTrusted{1};

class GpiodLine final : public Line {
 public:
  GpiodLine(gpiod::line line, bool edges) : line_(std::move(line)), edges_(edges) {}

  helvox::Result<int> Get() override {
    try {
      return line_.get_value();
    } catch (...) {
      return FromException(std::current_exception());
    }
  }

  helvox::Error Set(int value) override {
    try {
      line_.set_value(value);
      return {};
    } catch (...) {
      return FromException(std::current_exception());
    }
  }

  helvox::Error Release() override {
    try {
      line_.release();
      return {};
    } catch (...) {
      return FromException(std::current_exception());
    }
  }

  int EdgeFd() override {
    if (!edges_) return -1;
    try {
      return line_.event_get_fd();
    } catch (...) {
      return -1;
    }
  }

  helvox::Result<std::vector<Edge>> ReadEdges() override {
    std::vector<Edge> out;
    if (!edges_) return out;
    try {
      while (line_.event_wait(std::chrono::nanoseconds(0))) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& e : line_.event_read_multiple()) {
          std::chrono::steady_clock::time_point at(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(e.timestamp));
          if (at > now + kTimestampTrusted || at < now - kTimestampTrusted) at = now;
          out.push_back({e.event_type == gpiod::line_event::RISING_EDGE ? 1 : 0, at});
        }
      }
      return out;
    } catch (...) {
      return FromException(std::current_exception());
    }
  }

 private:
  gpiod::line line_;
  const bool edges_;
};

class GpiodChip final : public Chip {
 public:
  explicit GpiodChip(gpiod::chip chip) : chip_(std::move(chip)) {}

  // Both edges where the chip can detect them; a chip that cannot (no
  // interrupt for the line) gets the plain input request.
  helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) override {
    auto line = Request(offset, gpiod::line_request::EVENT_BOTH_EDGES, 0);
    if (line.ok() || helvox::Is(line.error(), Errno(EBUSY))) return line;
    return Request(offset, gpiod::line_request::DIRECTION_INPUT, 0);
  }

  helvox::Result<std::unique_ptr<Line>> RequestOutput(unsigned offset, int initial) override {
    return Request(offset, gpiod::line_request::DIRECTION_OUTPUT, initial);
  }

  // Drops this object's handle on the chip. A later request then finds an empty handle, on which
  // get_line throws, and so returns an error.
  void Close() override { chip_.reset(); }

 private:
  // No flags: active-high, push-pull, no bias setting. Edge detection is a
  // request type of its own (EVENT_BOTH_EDGES, inputs only); debounce is not
  // offered by this interface, so it is never on.
  helvox::Result<std::unique_ptr<Line>> Request(unsigned offset, int type, int initial) {
    try {
      gpiod::line line = chip_.get_line(offset);
      line.request({kConsumer, type, 0}, initial);
      bool edges = type == gpiod::line_request::EVENT_BOTH_EDGES;
      return std::unique_ptr<Line>(std::make_unique<GpiodLine>(std::move(line), edges));
    } catch (...) {
      return FromException(std::current_exception());
    }
  }

  gpiod::chip chip_;
};

}  // namespace

helvox::Result<std::shared_ptr<Chip>> OpenGpiodChip(const std::string& path) {
  try {
    // OPEN_BY_PATH takes the string strictly as a path, with no lookup by name, label or number.
    gpiod::chip chip(path, gpiod::chip::OPEN_BY_PATH);
    return std::shared_ptr<Chip>(std::make_shared<GpiodChip>(std::move(chip)));
  } catch (...) {
    return helvox::Errorf("open %s: %w", path, FromException(std::current_exception()));
  }
}

}  // namespace tarsel::terminal::gpio
