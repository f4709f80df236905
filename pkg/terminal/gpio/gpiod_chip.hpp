// The real chip: the kernel's GPIO character device through libgpiod.
#pragma once

#include <memory>
#include <string>

#include "pkg/terminal/gpio/line_io.hpp"

namespace tarsel::terminal::gpio {

// Opens the GPIO character device at `path` (for example /dev/gpiochip1).
helvox::Result<std::shared_ptr<Chip>> OpenGpiodChip(const std::string& path);

}  // namespace tarsel::terminal::gpio
