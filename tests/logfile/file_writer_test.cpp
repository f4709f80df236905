#include "helvox/pkg/log/file_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/local_date.hpp"
#include "tests/support/scratch_dir.hpp"

namespace helvox::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarsel::testsupport::ScratchDir;
using tarsel::testsupport::Today;

std::chrono::system_clock::time_point LocalNoon(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

void SetModified(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Sets a file's modification time to `age` seconds before a fixed past moment.
void Age(const std::string& path, int age) { SetModified(path, 1700000000 - age); }

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FileWriterTest : public ::testing::Test {
 protected:
  FileWriterOptions Options(int64_t max_size = 0, int max_backups = 0) {
    FileWriterOptions o;
    o.path = dir.Path("logs/app/error.log");
    o.max_size = max_size;
    o.max_backups = max_backups;
    o.now = [this] { return now.load(); };
    return o;
  }
  ScratchDir dir;
  std::atomic<std::chrono::system_clock::time_point> now{LocalNoon(2024, 2, 22)};
};

TEST_F(FileWriterTest, FirstLineOpensDatedFileBehindLink) {
  FileWriter w(Options());
  EXPECT_EQ(w.CurrentFile(), "");  // opened lazily
  w.WriteLine("{\"a\":1}\n");
  w.WriteLine("{\"a\":2}\n");

  const std::string file = dir.Path("logs/app/error.2024-02-22.log");
  EXPECT_EQ(w.CurrentFile(), file);
  EXPECT_EQ(dir.Read("logs/app/error.2024-02-22.log"), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_TRUE(fs::is_symlink(dir.Path("logs/app/error.log")));
  EXPECT_EQ(fs::read_symlink(dir.Path("logs/app/error.log")), "error.2024-02-22.log");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileWriterTest, RealClockNamesFileAfterTodayAndEntriesAreJSONLines) {
  FileWriterOptions o;
  o.path = dir.Path("error.log");
  FileWriter w(o);
  Entry e;
  e.level = Level::Warn;
  e.time = std::chrono::system_clock::now();
  e.caller = "x.cpp:1";
  e.task = 9;
  e.fields = {{"error", "disk", Field::Kind::Text}};
  w.Write(e);
  std::string text = dir.Read("error." + Today() + ".log");
  EXPECT_EQ(text, FormatJSONLine(e));
}

TEST_F(FileWriterTest, NameWithoutExtensionAndStemSplitAtLastDot) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"service", "service.2024-02-22"}, {"a.b.log", "a.b.2024-02-22.log"}};
  for (const auto& c : cases) {
    FileWriterOptions o = Options();
    o.path = dir.Path(c.name);
    FileWriter w(o);
    w.WriteLine("x\n");
    EXPECT_EQ(w.CurrentFile(), dir.Path(c.file)) << c.name;
    EXPECT_EQ(fs::read_symlink(dir.Path(c.name)), c.file);
  }
}

TEST_F(FileWriterTest, DateChangesOnlyAtRotation) {
  FileWriter w(Options(/*max_size=*/100, /*max_backups=*/5));
  w.WriteLine(std::string(10, 'a') + "\n");
  now = LocalNoon(2024, 2, 23);
  w.WriteLine(std::string(10, 'b') + "\n");  // 22 bytes: no rotation, still the old date
  EXPECT_EQ(w.CurrentFile(), dir.Path("logs/app/error.2024-02-22.log"));
  w.WriteLine(std::string(90, 'c') + "\n");  // 22 + 91 would exceed 100: opens the new date first
  w.WaitForCleanup();
  EXPECT_EQ(w.CurrentFile(), dir.Path("logs/app/error.2024-02-23.log"));
  EXPECT_EQ(fs::read_symlink(dir.Path("logs/app/error.log")), "error.2024-02-23.log");
  w.WriteLine("d\n");
  EXPECT_EQ(dir.Read("logs/app/error.2024-02-23.log"), std::string(90, 'c') + "\nd\n");
  EXPECT_EQ(Lines(dir.Read("logs/app/error.2024-02-22.log")).size(), 2u);
}

TEST_F(FileWriterTest, SameDayRotationMovesToTheNextSequenceNumber) {
  // Three older files of the pattern; with max_backups 1 a clean-up keeps the
  // open file and the newest other one. A clean-up runs only after a
  // rotation, so whether the old files remain tells whether one happened.
  for (int day = 1; day <= 3; ++day) {
    Age(dir.Write("logs/app/error.2024-01-0" + std::to_string(day) + ".log", "old\n"), 1000 - day);
  }
  FileWriter w(Options(/*max_size=*/100, /*max_backups=*/1));
  w.WriteLine(std::string(99, 'a') + "\n");  // 100 bytes: not above max_size
  w.WaitForCleanup();
  EXPECT_TRUE(dir.Exists("logs/app/error.2024-01-01.log"));
  w.WriteLine("b\n");  // 102 would exceed 100: the next file of the day, clean-up
  w.WaitForCleanup();
  EXPECT_EQ(w.CurrentFile(), dir.Path("logs/app/error.2024-02-22.1.log"));
  EXPECT_EQ(fs::read_symlink(dir.Path("logs/app/error.log")), "error.2024-02-22.1.log");
  EXPECT_EQ(Names(dir.Path("logs/app")),
            (std::set<std::string>{"error.log", "error.2024-02-22.log", "error.2024-02-22.1.log"}));
  w.WriteLine(std::string(97, 'c') + "\n");  // 2 + 98: exactly 100, no rotation
  w.WriteLine("d\n");                        // a third file
  w.WaitForCleanup();
  EXPECT_EQ(dir.Read("logs/app/error.2024-02-22.1.log"), "b\n" + std::string(97, 'c') + "\n");
  EXPECT_EQ(dir.Read("logs/app/error.2024-02-22.2.log"), "d\n");
  EXPECT_FALSE(dir.Exists("logs/app/error.2024-02-22.log"));
}

TEST_F(FileWriterTest, AfterARestartTheDaysLastFileIsContinued) {
  dir.Write("logs/app/error.2024-02-22.log", "a\n");
  dir.Write("logs/app/error.2024-02-22.7.log", "b\n");
  dir.Write("logs/app/error.2024-02-22.x.log", "not ours\n");
  FileWriter w(Options(/*max_size=*/100, /*max_backups=*/5));
  w.WriteLine("c\n");
  EXPECT_EQ(dir.Read("logs/app/error.2024-02-22.7.log"), "b\nc\n");
  w.WriteLine(std::string(100, 'd') + "\n");
  EXPECT_EQ(w.CurrentFile(), dir.Path("logs/app/error.2024-02-22.8.log"));
}

// However much is written, the folder holds at most (max_backups + 1) files
// of at most max_size bytes, plus one line when a line alone is longer.
TEST_F(FileWriterTest, TheFolderStaysWithinItsBound) {
  constexpr int64_t kMaxSize = 1000;
  constexpr int kBackups = 3;
  FileWriter w(Options(kMaxSize, kBackups));
  size_t longest = 0, total = 0;
  for (int i = 0; total < 200 * kMaxSize; ++i) {
    std::string line = std::to_string(i) + std::string((i * 37) % 300 + (i % 50 == 0 ? 1500 : 0), '.');
    line += "\n";
    longest = std::max(longest, line.size());
    total += line.size();
    w.WriteLine(line);
    if (i % 64 == 0) w.WaitForCleanup();
  }
  w.WaitForCleanup();
  size_t folder = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir.Path("logs/app"))) {
    if (e.is_symlink()) continue;
    ++files;
    folder += e.file_size();
    std::string text = dir.Read("logs/app/" + e.path().filename().string());
    EXPECT_TRUE(text.ends_with("\n"));
  }
  EXPECT_LE(files, static_cast<size_t>(kBackups + 1));
  EXPECT_LE(folder, static_cast<size_t>((kBackups + 1) * kMaxSize) + longest);
  EXPECT_GT(folder, static_cast<size_t>(kMaxSize));  // it did keep its backups
}

TEST_F(FileWriterTest, CountStartsFromTheSizeOfAnExistingFile) {
  dir.Write("logs/app/error.2024-02-22.log", std::string(95, 'x'));
  Age(dir.Write("logs/app/error.2024-01-01.log", "old\n"), 100);
  FileWriter w(Options(/*max_size=*/100, /*max_backups=*/0));
  w.WriteLine("0123456789\n");  // 95 + 11 > 100
  w.WaitForCleanup();
  EXPECT_FALSE(dir.Exists("logs/app/error.2024-01-01.log"));
}

TEST_F(FileWriterTest, CleanupKeepsNewestFilesOfThePatternOnly) {
  struct File {
    const char* name;
    int age;
    bool kept;
  };
  const File files[] = {
      {"error.2024-01-01.log", 900, false}, {"error.2024-01-02.log.gz", 800, false},
      {"error.2024-01-03.log", 700, false}, {"error.2024-01-04.log.gz", 300, true},
      {"error.2024-01-05.log", 200, true},  {"error.error.log", 1000, true},  // excluded
      {"other.2024-01-01.log", 1000, true}, {"errorX.log", 1000, true},
      {"error.2024-01-01.txt", 1000, true}, {"error.2024-01-01.log.zip", 1000, true},
  };
  for (const auto& f : files) Age(dir.Write(std::string("logs/app/") + f.name, "x\n"), f.age);
  FileWriter w(Options(/*max_size=*/1, /*max_backups=*/3));
  w.WriteLine("first\n");
  w.WriteLine("rotate\n");
  w.WaitForCleanup();

  // The open file, the day's first file (the newest other) and two more.
  std::set<std::string> expected = {"error.log", "error.2024-02-22.log", "error.2024-02-22.1.log"};
  for (const auto& f : files) {
    if (f.kept) expected.insert(f.name);
  }
  EXPECT_EQ(Names(dir.Path("logs/app")), expected);
}

TEST_F(FileWriterTest, TheOpenFileSurvivesCleanupEvenWhenOthersLookNewer) {
  // Files dated in the future (a clock set back) must not push out the open file.
  const time_t next_year = time(nullptr) + 365 * 86400;
  SetModified(dir.Write("logs/app/error.2030-01-01.log", "future\n"), next_year);
  SetModified(dir.Write("logs/app/error.2030-01-02.log", "future\n"), next_year + 60);
  FileWriter w(Options(/*max_size=*/1, /*max_backups=*/1));
  w.WriteLine("first\n");
  w.WriteLine("rotate\n");
  w.WaitForCleanup();
  EXPECT_EQ(Names(dir.Path("logs/app")), (std::set<std::string>{"error.log", "error.2024-02-22.1.log",
                                                                "error.2030-01-02.log"}));
}

// Two rotations before a clean-up lists the folder: the clean-up asked for by
// the first must not take the file the second opened, with no backups kept.
TEST_F(FileWriterTest, ACleanupBehindALaterRotationKeepsTheFileNowOpen) {
  std::promise<void> held, go;
  std::shared_future<void> go_on = go.get_future().share();
  std::atomic<int> cleanups{0};
  FileWriterOptions o = Options(/*max_size=*/1, /*max_backups=*/0);
  o.before_cleanup = [&] {
    if (cleanups.fetch_add(1) > 0) return;
    held.set_value();
    go_on.wait();
  };
  FileWriter w(o);
  w.WriteLine("first\n");
  w.WriteLine("second\n");  // rotates to .1; its clean-up is held before listing
  held.get_future().wait();
  w.WriteLine("third\n");  // rotates to .2
  go.set_value();
  w.WaitForCleanup();
  EXPECT_EQ(w.CurrentFile(), dir.Path("logs/app/error.2024-02-22.2.log"));
  EXPECT_EQ(dir.Read("logs/app/error.log"), "third\n");  // through the link
  w.WriteLine("fourth\n");  // rotates to .3, this clean-up unhindered
  w.WaitForCleanup();
  EXPECT_EQ(Names(dir.Path("logs/app")),
            (std::set<std::string>{"error.log", "error.2024-02-22.3.log"}));
  EXPECT_GE(cleanups.load(), 2);
}

TEST_F(FileWriterTest, NoRotationWithoutMaxSize) {
  Age(dir.Write("logs/app/error.2024-01-01.log", "old\n"), 100);
  FileWriter w(Options(/*max_size=*/0, /*max_backups=*/0));
  for (int i = 0; i < 50; ++i) w.WriteLine(std::string(100, 'x') + "\n");
  w.WaitForCleanup();
  EXPECT_TRUE(dir.Exists("logs/app/error.2024-01-01.log"));
}

TEST_F(FileWriterTest, LostLinesDoNotStopLaterOnes) {
  dir.Write("blocked", "a file where the folder should be");
  FileWriterOptions o = Options();
  o.path = dir.Path("blocked/logs/error.log");
  FileWriter w(o);
  w.WriteLine("lost\n");
  EXPECT_EQ(w.CurrentFile(), "");
  fs::remove(dir.Path("blocked"));
  w.WriteLine("kept\n");
  EXPECT_EQ(dir.Read("blocked/logs/error.2024-02-22.log"), "kept\n");
}

TEST_F(FileWriterTest, ConcurrentWritersNeitherInterleaveNorLoseLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  FileWriter w(Options(/*max_size=*/2000, /*max_backups=*/1000));  // rotates, deletes nothing
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        w.WriteLine("t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                    std::string(40 + (i % 7) * 10, '.') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanup();

  std::vector<std::string> lines;
  for (const auto& name : Names(dir.Path("logs/app"))) {
    if (name == "error.log") continue;
    std::string text = dir.Read("logs/app/" + name);
    EXPECT_LE(text.size(), 2000u) << name;  // lines written at once still respect the size
    for (auto& line : Lines(text)) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    // "t<thread> i<index> " and 40 + (index % 7) * 10 dots, nothing else.
    int t = -1, i = -1, consumed = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d i%d %n", &t, &i, &consumed), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    std::string expected = "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                           std::string(40 + (i % 7) * 10, '.');
    ASSERT_EQ(line, expected);
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Through the logger, which builds each thread's lines straight for a file
// writer: threads at once, with rotations, lose nothing and mix nothing, and
// no file goes beyond its size.
TEST_F(FileWriterTest, LoggerThreadsWriteWholeLinesThroughRotations) {
  constexpr int kThreads = 6;
  constexpr int kEntries = 300;
  constexpr int64_t kMaxSize = 4000;
  auto w = std::make_shared<FileWriter>(Options(kMaxSize, /*max_backups=*/1000));
  SetLevel(Level::Info);
  SetWriters({w});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        Info().Int("t", t).Int("i", i).Str("pad", std::string(static_cast<size_t>(i % 9) * 20, '<'))
            .Msg("entry");
      }
    });
  }
  for (auto& th : threads) th.join();
  ResetToInitial();
  w->WaitForCleanup();

  std::set<std::pair<int, int>> seen;
  const std::regex form(
      R"re(\{"time":"[^"]+","level":"info","caller":"file_writer_test\.cpp:\d+","task":\d+,)re"
      R"re("t":(\d+),"i":(\d+),"pad":"((\\u003c)*)","message":"entry"\})re");
  for (const auto& name : Names(dir.Path("logs/app"))) {
    if (name == "error.log") continue;
    std::string text = dir.Read("logs/app/" + name);
    EXPECT_LE(text.size(), static_cast<size_t>(kMaxSize)) << name;
    for (const auto& line : Lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(m[3].length(), static_cast<long>(i % 9) * 20 * 6) << line;
      EXPECT_TRUE(seen.emplace(t, i).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST_F(FileWriterTest, DestroyingTheWriterWaitsForItsCleanup) {
  for (int i = 0; i < 20; ++i) {
    Age(dir.Write("logs/app/error.2023-01-" + std::to_string(10 + i) + ".log", "x\n"), 100 + i);
  }
  {
    FileWriter w(Options(/*max_size=*/1, /*max_backups=*/0));
    w.WriteLine("first\n");
    w.WriteLine("rotate\n");
  }  // no WaitForCleanup: the destructor finishes the pending clean-up
  EXPECT_EQ(Names(dir.Path("logs/app")),
            (std::set<std::string>{"error.log", "error.2024-02-22.1.log"}));
}

// A file system that fills up and frees again, played by the process's file
// size limit: a write stops at that many bytes, as on a full disk. However
// much of the repair (the line feed before the next entry) got written, every
// later entry starts on a line of its own.
TEST_F(FileWriterTest, ATornLineIsEndedBeforeTheNextEntryWhateverTheRepairWrote) {
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto limit_file_size = [&](rlim_t bytes) {
    struct rlimit l = old_limit;
    l.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
  };
  // Bytes the disk takes of the repair write while still nearly full.
  for (rlim_t repair_room : {0, 1, 3}) {
    SCOPED_TRACE(repair_room);
    fs::remove_all(dir.Path("logs"));
    {
      FileWriter w(Options());
      w.WriteLine("{\"n\":1}\n");  // 8 bytes
      limit_file_size(12);
      w.WriteLine("{\"n\":2}\n");  // cut after 4 bytes
      limit_file_size(12 + repair_room);
      w.WriteLine("{\"n\":3}\n");  // the repair gets repair_room bytes at most
      limit_file_size(old_limit.rlim_cur);
      w.WriteLine("{\"n\":4}\n");
      w.WriteLine("{\"n\":5}\n");
    }
    std::vector<std::string> lines = Lines(dir.Read("logs/app/error.2024-02-22.log"));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"n\":1}");
    EXPECT_EQ(lines[1], "{\"n\"");  // the torn fragment, alone on its line
    EXPECT_EQ(lines[lines.size() - 2], "{\"n\":4}");
    EXPECT_EQ(lines.back(), "{\"n\":5}");
    for (size_t i = 2; i + 2 < lines.size(); ++i) {
      EXPECT_TRUE(std::string_view("{\"n\":3}").starts_with(lines[i])) << lines[i];
    }
  }
  sigaction(SIGXFSZ, &old_action, nullptr);
}

// The byte count decides: a line may fill a file exactly, a line alone may be
// longer than the limit, and a limit of 0 never fills.
TEST(AppendGate, EnterReservesBytesUpToTheLimit) {
  struct Case {
    int64_t in_file, size, max_size;
    AppendGate::Entered expected;
  } cases[] = {
      {0, 500, 100, AppendGate::Entered::kYes},   // the first line of an empty file
      {95, 5, 100, AppendGate::Entered::kYes},    // exactly at the limit
      {95, 6, 100, AppendGate::Entered::kFull},   // one byte beyond
      {95, 600, 0, AppendGate::Entered::kYes},    // no limit
  };
  for (const auto& c : cases) {
    AppendGate gate;
    gate.lock();
    gate.SetBytes(c.in_file);
    gate.unlock();
    EXPECT_EQ(gate.Enter(c.size, c.max_size), c.expected) << c.in_file << "+" << c.size;
    if (c.expected == AppendGate::Entered::kYes) gate.Leave(0);
    gate.lock();  // returns at once: nobody is inside
    EXPECT_EQ(gate.bytes(), c.in_file + (c.expected == AppendGate::Entered::kYes ? c.size : 0));
    gate.unlock();
  }
}

// The exclusive side waits for the appender inside, keeps new ones out while
// it holds, and the bytes an appender did not write are given back.
TEST(AppendGate, ExclusiveSideWaitsForAppendersAndKeepsNewOnesOut) {
  AppendGate gate;
  ASSERT_EQ(gate.Enter(10, 0), AppendGate::Entered::kYes);
  std::atomic<bool> held{false};
  std::promise<void> release;
  auto exclusive = std::async(std::launch::async, [&] {
    gate.lock();
    held = true;
    release.get_future().wait();
    gate.unlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(held) << "the exclusive side went in while an appender was inside";
  gate.Leave(4);  // 6 of the 10 bytes written
  for (int i = 0; i < 2000 && !held; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(gate.bytes(), 6);
  EXPECT_EQ(gate.Enter(1, 0), AppendGate::Entered::kClosed);
  release.set_value();
  exclusive.get();
  gate.WaitOpen();
  EXPECT_EQ(gate.Enter(1, 0), AppendGate::Entered::kYes);
  gate.Leave(0);
}

TEST(SudoOwner, OnlyForRootWithBothNumbers) {
  struct Case {
    bool root;
    const char* uid;
    const char* gid;
    bool owner;
  } cases[] = {
      {true, "1000", "1001", true}, {false, "1000", "1001", false}, {true, nullptr, "1", false},
      {true, "1", nullptr, false},  {true, "", "1", false},         {true, "12x", "1", false},
      {true, "-1", "1", false},
  };
  for (const auto& c : cases) {
    auto owner = SudoOwnerFrom(c.root, c.uid, c.gid);
    ASSERT_EQ(owner.has_value(), c.owner) << c.root << " " << (c.uid ? c.uid : "null");
    if (owner) {
      EXPECT_EQ(owner->uid, 1000u);
      EXPECT_EQ(owner->gid, 1001u);
    }
  }
}

}  // namespace
}  // namespace helvox::log
