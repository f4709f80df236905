// Which GPIO chip the process opens.
//
// The setting (configuration key gpio.chip) is one of:
//   ""         the board's rule: the second GPIO chip in /dev, in byte order
//              of the names (/dev/gpiochip1 when gpiochip0 and gpiochip1 exist)
//   "sim:DIR"  the simulated chip in folder DIR (see sim_chip.hpp)
//   any other  the path of a GPIO character device, e.g. /dev/gpiochip2
// The environment variable TARSEL_GPIO_CHIP, when set and not empty, overrides
// the configured value (for tests and the simulated board).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/gpio/line_io.hpp"

namespace tarsel::terminal::gpio {

inline constexpr const char* kChipSettingKey = "gpio.chip";
inline constexpr const char* kChipSettingEnv = "TARSEL_GPIO_CHIP";
inline constexpr std::string_view kSimPrefix = "sim:";

// Returned (wrapped) when the board's rule finds fewer than two GPIO chips.
extern const helvox::Error ErrNoSecondChip;  // "no second GPIO chip"

// Sets the configured value; takes effect at the next opening of the chip
// (the first New, or the first New after the manager's Close).
void SetChipSetting(std::string setting);
// The value in force: TARSEL_GPIO_CHIP when set and not empty, else the
// configured value.
std::string ChipSetting();

// Where the board's rule looks. Tests point them at fixture folders.
struct ChipPaths {
  std::string dev = "/dev";
  std::string sys = "/sys";
};

// The GPIO character devices of `paths.dev`: entries whose names begin with
// "gpiochip" and that are character devices of the kernel's gpio subsystem
// (as /sys/dev/char/MAJOR:MINOR/subsystem tells), as full paths in byte order
// of their names.
std::vector<std::string> ListChips(const ChipPaths& paths);

// Opens the chip that `setting` names.
helvox::Result<std::shared_ptr<Chip>> OpenChip(std::string_view setting,
                                               const ChipPaths& paths = {});

}  // namespace tarsel::terminal::gpio
