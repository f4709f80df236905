/*
 * Checks how a setting string leads to a chip and where that string comes from. The ChipListTest
 * cases aim ListChips and OpenChip at a temporary folder through ChipPaths, filled by Subsystem
 * and Device; the ChipSetting cases pass real paths, "sim:" folders or the environment variable.
 * Only the simulated board is opened successfully, so for device paths the error text shows which
 * device was tried.
 */
#include "pkg/terminal/gpio/chip_setting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/gpio_sim.hpp"

namespace tarsel::terminal::gpio {
namespace {

namespace fs = std::filesystem;
using testsupport::SimGpioBoard;

// A fixture /dev and /sys: device entries are symbolic links to real
// character devices (/dev/null is 1:3, /dev/zero is 1:5) and the fixture
// sysfs tells which subsystem each number belongs to.
class ChipListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.dev = root.dir() + "/dev";
    paths.sys = root.dir() + "/sys";
    fs::create_directories(paths.dev);
    Subsystem("1:3", "gpio");
    Subsystem("1:5", "mem");
  }

  void Subsystem(const std::string& id, const std::string& name) {
    // The link is relative to its own folder: from sys/dev/char/1:3, three steps up lead to sys,
    // then to bus/gpio. Nothing creates that target, so the link dangles and only its text gives
    // the subsystem.
    auto dir = fs::path(paths.sys) / "dev/char" / id;
    fs::create_directories(dir);
    fs::create_symlink("../../../bus/" + name, dir / "subsystem");
  }

  // The default target makes an entry count as a GPIO device, because SetUp files 1:3 under gpio.
  void Device(const std::string& name, const char* target = "/dev/null") {
    fs::create_symlink(target, fs::path(paths.dev) / name);
  }

  std::string Dev(const std::string& name) const { return paths.dev + "/" + name; }

  SimGpioBoard root;  // only its temporary folder
  ChipPaths paths;
};

TEST_F(ChipListTest, KeepsGpioCharacterDevicesInByteOrder) {
  // Created out of order, so the sorted result cannot come from the order of creation. In byte
  // order gpiochip10 precedes gpiochip2, because '1' is less than '2' at the ninth character.
  for (const char* name : {"gpiochip1", "gpiochip10", "gpiochip0", "gpiochip2"}) Device(name);
  Device("gpiochip5", "/dev/zero");  // a character device of another subsystem
  Device("ttyS0");                   // a gpio number under another name
  std::ofstream(Dev("gpiochip3")) << "not a device";
  fs::create_directory(Dev("gpiochip4"));

  EXPECT_EQ(ListChips(paths), (std::vector<std::string>{Dev("gpiochip0"), Dev("gpiochip1"),
                                                        Dev("gpiochip10"), Dev("gpiochip2")}));
}

TEST_F(ChipListTest, BoardRuleNeedsTwoChips) {
  // Both passes share one fixture folder: the first finds it empty, the second adds a single chip
  // to it.
  for (int chips : {0, 1}) {
    SCOPED_TRACE(chips);
    if (chips == 1) Device("gpiochip0");
    auto chip = OpenChip("", paths);
    ASSERT_FALSE(chip.ok());
    EXPECT_TRUE(helvox::Is(chip.error(), ErrNoSecondChip));
    EXPECT_EQ(chip.error().Message(), "no second GPIO chip (" + std::to_string(chips) +
                                          " GPIO chips in " + paths.dev + ")");
  }
}

TEST_F(ChipListTest, BoardRuleOpensTheSecondChip) {
  Device("gpiochip1");
  Device("gpiochip0");
  // The entries are not real GPIO chips, so the opening fails, naming the
  // device it tried; the library's exception does not escape.
  auto chip = OpenChip("", paths);
  ASSERT_FALSE(chip.ok());
  EXPECT_TRUE(chip.error().Message().starts_with("open " + Dev("gpiochip1") + ": "))
      << chip.error().Message();
}

TEST(ChipSetting, PathSettingOpensThatDevice) {
  struct Case {
    const char* path;
    const char* cause;  // empty: any
  };
  // /dev/null exists but is no GPIO chip, so only the prefix is fixed for it; the size check at
  // the end still demands some cause after the prefix.
  const Case cases[] = {{"/nonexistent/gpiochip7", "No such file or directory"}, {"/dev/null", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto chip = OpenChip(c.path);
    ASSERT_FALSE(chip.ok());
    auto prefix = std::string("open ") + c.path + ": ";
    EXPECT_TRUE(chip.error().Message().starts_with(prefix)) << chip.error().Message();
    if (*c.cause) {
      EXPECT_EQ(chip.error().Message(), prefix + c.cause);
    }
    EXPECT_GT(chip.error().Message().size(), prefix.size());
  }
}

TEST(ChipSetting, SimSettingOpensTheFolderCreatingIt) {
  SimGpioBoard root;
  // Neither "board" nor "gpio" exists yet, so the opening has to create the parent folder as well.
  auto dir = root.dir() + "/board/gpio";
  auto chip = OpenChip("sim:" + dir);
  ASSERT_TRUE(chip.ok()) << chip.error().Message();
  EXPECT_TRUE(fs::is_directory(dir));
  auto line = chip.value()->RequestOutput(54, 0);
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(fs::exists(dir + "/54"));

  // Three folders that cannot be used: an empty path, a regular file, and a path below a regular
  // file, where no folder can be made.
  EXPECT_FALSE(OpenChip("sim:").ok());
  std::ofstream(root.dir() + "/file") << "x";
  EXPECT_FALSE(OpenChip("sim:" + root.dir() + "/file").ok());
  EXPECT_FALSE(OpenChip("sim:" + root.dir() + "/file/below").ok());
}

TEST(ChipSetting, EnvironmentOverridesTheConfiguredValueWhenNotEmpty) {
  const char* env = std::getenv(kChipSettingEnv);
  // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below.
  // The optional keeps an unset variable apart from an empty one.
  std::optional<std::string> saved_env = env ? std::optional<std::string>(env) : std::nullopt;
  ::unsetenv(kChipSettingEnv);
  // Read only after the variable is unset; otherwise this would save the override instead of the
  // configured value.
  auto saved_setting = ChipSetting();

  SetChipSetting("/dev/gpiochip3");
  EXPECT_EQ(ChipSetting(), "/dev/gpiochip3");
  ::setenv(kChipSettingEnv, "sim:/tmp/board", 1);
  EXPECT_EQ(ChipSetting(), "sim:/tmp/board");
  ::setenv(kChipSettingEnv, "", 1);
  EXPECT_EQ(ChipSetting(), "/dev/gpiochip3");

  // The checks above use EXPECT, which does not leave the test, so a failed one still reaches this
  // restore.
  SetChipSetting(saved_setting);
  if (saved_env) {
    ::setenv(kChipSettingEnv, saved_env->c_str(), 1);
  } else {
    ::unsetenv(kChipSettingEnv);
  }
}

}  // namespace
}  // namespace tarsel::terminal::gpio
