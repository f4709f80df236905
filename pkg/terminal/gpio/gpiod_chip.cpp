/*
 * Wraps libgpiod's C++ classes in the Chip and Line interfaces. OpenGpiodChip yields a chip, whose
 * two request methods share one helper and hand out lines that own their libgpiod handle. The
 * calls that can fail sit in a try block, and FromException turns what they throw into an error
 * value, so callers deal with results alone.
 */
#include "pkg/terminal/gpio/gpiod_chip.hpp"

#include <cerrno>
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

class GpiodLine final : public Line {
 public:
  explicit GpiodLine(gpiod::line line) : line_(std::move(line)) {}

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

 private:
  gpiod::line line_;
};

class GpiodChip final : public Chip {
 public:
  explicit GpiodChip(gpiod::chip chip) : chip_(std::move(chip)) {}

  helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) override {
    // The 0 only fills the shared helper's parameter; an input has no initial level to drive.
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
  // request type of its own and debounce is not offered by this interface,
  // so neither is ever on.
  helvox::Result<std::unique_ptr<Line>> Request(unsigned offset, int direction, int initial) {
    try {
      gpiod::line line = chip_.get_line(offset);
      line.request({kConsumer, direction, 0}, initial);
      return std::unique_ptr<Line>(std::make_unique<GpiodLine>(std::move(line)));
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
