/*
 * Decides which GPIO chip to open and hands the opening to the simulated or the libgpiod
 * implementation. ChipSetting yields the value in force, the environment before the mutex-guarded
 * configured one, and OpenChip takes such a value as its argument. Only an empty setting makes it
 * scan the device folder through ListChips.
 */
#include "pkg/terminal/gpio/chip_setting.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "pkg/terminal/gpio/gpiod_chip.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"

namespace tarsel::terminal::gpio {

const helvox::Error ErrNoSecondChip = helvox::Error::New("no second GPIO chip");

namespace {

namespace fs = std::filesystem;

struct Configured {
  std::mutex mu;
  std::string value;
};

// Never deleted, so the mutex and value stay usable while other static objects are being destroyed
// at exit.
Configured& TheSetting() {
  static auto* s = new Configured();
  return *s;
}

// True when `path` is a character device of the gpio subsystem.
bool IsGpioCharDevice(const fs::path& path, const ChipPaths& paths) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Device 254:1, for example, is looked up as dev/char/254:1/subsystem, a link whose last
  // component must be "gpio".
  auto id = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  auto subsystem = fs::read_symlink(fs::path(paths.sys) / "dev/char" / id / "subsystem", ec);
  return !ec && subsystem.filename() == "gpio";
}

}  // namespace

void SetChipSetting(std::string setting) {
  auto& s = TheSetting();
  std::lock_guard lock(s.mu);
  s.value = std::move(setting);
}

std::string ChipSetting() {
  const char* env = std::getenv(kChipSettingEnv);
  if (env != nullptr && *env != '\0') return env;
  auto& s = TheSetting();
  std::lock_guard lock(s.mu);
  return s.value;
}

std::vector<std::string> ListChips(const ChipPaths& paths) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the loop, which gives an empty list instead of
  // an exception.
  for (fs::directory_iterator it(paths.dev, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("gpiochip") && IsGpioCharDevice(it->path(), paths)) {
      names.push_back(std::move(name));
    }
  }
  // Byte order is not numeric order: gpiochip0, gpiochip10, gpiochip2 sort like this, and
  // OpenChip's chips[1] would then be gpiochip10.
  std::sort(names.begin(), names.end());
  std::vector<std::string> chips;
  for (const auto& name : names) chips.push_back((fs::path(paths.dev) / name).string());
  return chips;
}

helvox::Result<std::shared_ptr<Chip>> OpenChip(std::string_view setting, const ChipPaths& paths) {
  if (setting.starts_with(kSimPrefix)) {
    return OpenSimChip(std::string(setting.substr(kSimPrefix.size())));
  }
  if (!setting.empty()) return OpenGpiodChip(std::string(setting));
  auto chips = ListChips(paths);
  if (chips.size() < 2) {
    return helvox::Errorf("%w (%d GPIO chips in %s)", ErrNoSecondChip,
                          static_cast<int>(chips.size()), paths.dev);
  }
  return OpenGpiodChip(chips[1]);
}

}  // namespace tarsel::terminal::gpio
