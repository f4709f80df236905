// The lockdown's store: what a start reads from the data folder, what a
// switch writes, and what a store that fails leaves in force.
#include "pkg/controller/lockdown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/health/health.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::controller {
namespace {

using testsupport::ScratchDir;

TEST(LockdownStoreTest, AStartReadsWhatWasStoredAndAFaultyFileLocksDown) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool on;
    bool error;  // an error entry
  } cases[] = {
      {"no file", nullptr, false, false},   {"off", "off\n", false, false},
      {"on", "on\n", true, false},          {"empty", "", true, true},
      {"garbage", "maybe\n", true, true},   {"no line end", "off", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testsupport::ScopedLogRecorder log;
    if (c.content) dir.Write(kLockdownFile, c.content);
    LoadLockdown(dir.path());
    EXPECT_EQ(LockedDown(), c.on);
    EXPECT_EQ(health::Get().lockdown, c.on);
    // (Only this entry: other tests of the program leave threads that log.)
    auto errors = log->WithMessage("can't read the lockdown: lockdown is on until it is switched off");
    EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
  }
}

TEST(LockdownStoreTest, ASwitchIsStoredPrivatelyBeforeItHolds) {
  ScratchDir dir;
  testsupport::ScopedLogRecorder log;
  std::string folder = dir.Path("data/below");  // made by the first switch
  LoadLockdown(folder);
  ASSERT_FALSE(LockedDown());
  ASSERT_FALSE(SetLockdown(true));
  EXPECT_TRUE(LockedDown());
  EXPECT_EQ(dir.Read("data/below/lockdown"), "on\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path("data/below/lockdown").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  LoadLockdown(folder);  // as after a restart
  EXPECT_TRUE(LockedDown());
  ASSERT_FALSE(SetLockdown(false));
  EXPECT_EQ(dir.Read("data/below/lockdown"), "off\n");
  LoadLockdown(folder);
  EXPECT_FALSE(LockedDown());
}

TEST(LockdownStoreTest, AStoreThatFailsNeverLiftsALockdown) {
  ScratchDir dir;
  testsupport::ScopedLogRecorder log;
  dir.Write("file", "x");
  LoadLockdown(dir.Path("file/data"));  // a folder that cannot be made
  helvox::Error on = SetLockdown(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on.Message().rfind("can't store the lockdown: ", 0), 0u) << on.Message();
  EXPECT_TRUE(LockedDown()) << "a lockdown holds even unstored";
  EXPECT_TRUE(SetLockdown(false));
  EXPECT_TRUE(LockedDown()) << "an end that cannot be stored would come back with a restart";
  LoadLockdown(dir.path());  // leave the process as it was
  EXPECT_FALSE(LockedDown());
}

}  // namespace
}  // namespace tarsel::controller
