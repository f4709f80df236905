// Loading vendor libraries: what a library that is installed nowhere says,
// and the names read from a shared object's dynamic section.
#include "helvox/pkg/sdk/library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "helvox/pkg/sdk/elf_names.hpp"
#include "tests/support/scratch_dir.hpp"

namespace helvox::sdk {
namespace {

// Callers can tell a library that is not there from one that can't be loaded by the error's type,
// which also carries the file name asked for.
TEST(Library, ALibraryFoundNowhereIsNotInstalled) {
  auto absent = Library::Open("libtarsel-absent.so.9");
  ASSERT_FALSE(absent.ok());
  auto missing = As<NotInstalled>(absent.error());
  ASSERT_TRUE(missing.has_value()) << absent.error().Message();
  EXPECT_EQ(missing->file_name, "libtarsel-absent.so.9");

  // Present in lib/ but broken: a fault, not a missing library.
  tarsel::testsupport::ScratchDir dir;
  dir.Write("lib/libtarsel-broken.so.1", "not a library");
  auto old = std::filesystem::current_path();
  // The lookup in lib/ is relative to the working directory. That belongs to the whole process, so
  // it is put back before the checks, which may leave the test early.
  std::filesystem::current_path(dir.path());
  auto broken = Library::Open("libtarsel-broken.so.1");
  std::filesystem::current_path(old);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(As<NotInstalled>(broken.error()).has_value()) << broken.error().Message();
}

// The soname is the name a library gives itself, and the needed list holds the libraries it asks
// the loader for. Only one needed entry is looked for, as others may be present.
TEST(ElfNames, SonameAndNeededOfABuiltLibrary) {
  auto names = ReadElfNames(std::string(TARSEL_SPLITSDK_DIR) + "/libdpfpdd.so.3");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(names->soname, "libdpfpdd.so.3");
  EXPECT_NE(std::find(names->needed.begin(), names->needed.end(), "libsimdpcore.so.1"),
            names->needed.end());
  auto extra = ReadElfNames(std::string(TARSEL_SPLITSDK_DIR) + "/libsimdpextra.so.1");
  ASSERT_TRUE(extra.ok()) << extra.error().Message();
  EXPECT_EQ(extra->soname, "libsimdpextra.so.1");
}

TEST(ElfNames, RefusesWhatIsNotASharedObjectOfThisMachine) {
  tarsel::testsupport::ScratchDir dir;
  std::string text = dir.Write("text.so", "just text, long enough to be taken for a header .....");
  // The literal is split because E is a hexadecimal digit and would be taken into the \x escape.
  // The result has the four magic bytes and no header after them.
  std::string truncated = dir.Write("cut.so", std::string("\x7f"
                                                          "ELF",
                                                          4));
  for (const auto& path : {text, truncated, dir.Path("absent.so")}) {
    auto names = ReadElfNames(path);
    EXPECT_FALSE(names.ok()) << path;
    if (!names.ok()) {
      // The message must start with the path, also when the file doesn't exist.
      EXPECT_EQ(names.error().Message().rfind("can't read " + path, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace helvox::sdk
