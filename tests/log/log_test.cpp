#include "helvox/pkg/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include "helvox/pkg/log/fatal_hook.hpp"
#include "helvox/pkg/log/line_counts.hpp"

namespace helvox::log {
namespace {

using namespace std::chrono_literals;

class Capture : public Writer {
 public:
  void Write(const Entry& e) override {
    std::lock_guard lock(mu);
    lines.push_back(FormatJSONLine(e));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<Capture>();
    SetWriters({capture});
    SetLevel(Level::Trace);
  }
  void TearDown() override { ResetToInitial(); }
  std::shared_ptr<Capture> capture;
};

TEST(LogLevels, ParseAcceptsOnlyListedSpellings) {
  struct Case {
    const char* name;
    Level level;
  };
  const Case cases[] = {
      {"trace", Level::Trace}, {"Trace", Level::Trace},  {"TRACE", Level::Trace},
      {"TRC", Level::Trace},   {"Debug", Level::Debug},  {"INF", Level::Info},
      {"warn", Level::Warn},   {"WARNING", Level::Warn}, {"Warning", Level::Warn},
      {"ERR", Level::Error},   {"Fatal", Level::Fatal},  {"PNC", Level::Panic},
      {"tRace", Level::Off},   {"trace ", Level::Off},   {"Verbose", Level::Off},
      {"", Level::Off},        {"trc", Level::Off},      {"wrn", Level::Off},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
  EXPECT_EQ(LevelName(Level::Warn), "warn");
  EXPECT_EQ(LevelAbbrev(Level::Panic), "PNC");
}

TEST_F(LogTest, FileLineHasMembersInOrder) {
  Error(std::source_location::current()).Err(helvox::Error::New("boom")).Msg("failed");
  ASSERT_EQ(capture->lines.size(), 1u);
  std::regex form(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"error",)re"
      R"re("caller":"log_test\.cpp:\d+","task":\d+,"error":"boom","message":"failed"\}\n)re");
  EXPECT_TRUE(std::regex_match(capture->lines[0], form)) << capture->lines[0];
}

TEST_F(LogTest, ContextFieldsComeAfterLevelAndEmptyMessageIsLeftOut) {
  Logger()
      .With("device", "abc")
      .With("port", "1.2")
      .Info()
      .Str("k", "v")
      .Dur("took", 1500us)
      .Send();
  ASSERT_EQ(capture->lines.size(), 1u);
  const auto& line = capture->lines[0];
  auto level = line.find("\"level\":\"info\",\"device\":\"abc\",\"port\":\"1.2\",\"caller\"");
  EXPECT_NE(level, std::string::npos) << line;
  EXPECT_NE(line.find(",\"k\":\"v\",\"took\":1.500000}"), std::string::npos) << line;
  EXPECT_EQ(line.find("message"), std::string::npos);
}

TEST(LogFormat, Durations) {
  EXPECT_EQ(FormatMillis(2ms), "2");
  EXPECT_EQ(FormatMillis(0ns), "0");
  EXPECT_EQ(FormatMillis(1500us), "1.500000");
  EXPECT_EQ(FormatMillis(1ns), "0.000001");
}

// The time of a line, formatted on one thread in an order that moves within
// a second, across seconds and days, and back, against the date worked out
// apart for each.
TEST(LogFormat, TimeWithinAndAcrossSecondsAndBackwards) {
  using namespace std::chrono;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;
  const long a = offset < 0 ? -offset : offset;
  const std::string zone = offset == 0 ? "Z"
                                       : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                                     a / 3600, (a % 3600) / 60);
  const auto base = system_clock::time_point(seconds(1708596672));  // 2024-02-22 10:11:12 UTC
  const milliseconds steps[] = {0ms, 1ms, 999ms, 1000ms, 1999ms, -1ms, 86400000ms, 0ms, 123ms};
  for (auto step : steps) {
    const auto t = base + step;
    const long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000) + offset;
    struct tm tm {};
    gmtime_r(&secs, &tm);
    const std::string expected =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, zone);
    EXPECT_EQ(FormatTime(t), expected) << step.count();
  }
}

struct Counted {
  int* formatted;
};

TEST_F(LogTest, HeldBackEntryIsNotBuilt) {
  SetLevel(Level::Info);
  EXPECT_FALSE(Debug().enabled());
  Debug().Msgf("%s %d", "never", 1);
  SetLevel(Level::Off);
  EXPECT_FALSE(Panic().enabled());
  Fatal().Msg("held back fatal does not end the process");
  EXPECT_TRUE(capture->lines.empty());
}

TEST_F(LogTest, FormattedMessage) {
  Info().Msgf("Found devics: %d (%s)", 2, "ok");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("\"message\":\"Found devics: 2 (ok)\""), std::string::npos);
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  // A writer that appends to one shared string in pieces would interleave;
  // the logger hands each writer a complete entry.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info().Str("t", std::to_string(t)).Msgf("line %d", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture->lines.size(), 800u);
  for (const auto& l : capture->lines) {
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
}

// Each thread builds its entries in one record that it keeps: nothing of an
// entry may reach the next one, and an entry begun while another is open on
// the same thread (or made by a writer while it writes) stays whole.
TEST_F(LogTest, EntriesOnOneThreadStaySeparate) {
  Info().Str("a", std::string(5000, 'x')).Str("b", "2").Int("n", 3).Msg(std::string(300, 'm'));
  Info().Str("c", "1").Send();
  {
    auto outer = Warn();
    outer.Str("outer", "1");
    Error().Str("inner", "2").Msg("inner");
    outer.Str("after", "3").Msg("outer");
  }
  Debug().Str("d", "4").Msg("last");
  ASSERT_EQ(capture->lines.size(), 5u);
  EXPECT_NE(capture->lines[0].find(std::string(5000, 'x')), std::string::npos);
  const char* tails[] = {R"("c":"1"})", R"("inner":"2","message":"inner"})",
                         R"("outer":"1","after":"3","message":"outer"})",
                         R"("d":"4","message":"last"})"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(capture->lines[i + 1].ends_with(std::string(tails[i]) + "\n"))
        << capture->lines[i + 1];
  }
}

// A writer that logs while it writes: its own entry goes to every writer too.
class Chatty : public Writer {
 public:
  void Write(const Entry& e) override {
    {
      std::lock_guard lock(mu);
      messages.push_back(e.message);
    }
    if (e.message == "first") Info().Msg("from the writer");
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST_F(LogTest, WriterThatLogsWhileWritingGetsItsEntry) {
  auto chatty = std::make_shared<Chatty>();
  SetWriters({chatty, capture});
  Info().Msg("first");
  Info().Msg("second");
  EXPECT_EQ(chatty->messages, (std::vector<std::string>{"first", "from the writer", "second"}));
  ASSERT_EQ(capture->lines.size(), 3u);
  EXPECT_NE(capture->lines[0].find("from the writer"), std::string::npos);
}

// Every thread takes the new writers for its next entry once SetWriters has
// returned, and the thread that replaced them lets go of the old ones.
TEST_F(LogTest, ReplacedWritersGetNoFurtherEntries) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop] {
      while (!stop) Info().Msg("busy");
    });
  }
  std::this_thread::sleep_for(20ms);
  Info().Msg("mine");
  std::shared_ptr<Capture> old = std::exchange(capture, nullptr);
  auto next = std::make_shared<Capture>();
  SetWriters({next});
  auto count = [&old] {
    std::lock_guard lock(old->mu);
    return old->lines.size();
  };
  size_t at_swap = count();
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& th : threads) th.join();
  // Entries in flight when the writers were replaced may still arrive: at most one per thread.
  EXPECT_LE(count() - at_swap, 3u);
  EXPECT_EQ(old.use_count(), 1) << "the threads ended; nothing else holds the old writer";
  std::lock_guard lock(next->mu);
  EXPECT_FALSE(next->lines.empty());
}

// A writer that takes lines: the logger builds them straight. It keeps what
// it got, and each entry as FormatJSONLine gives it (from the line when set).
class LineTaker : public Writer {
 public:
  struct Got {
    std::string text;
    bool straight;  // the logger handed over a built line
    Entry entry;    // level, time, task; fields when not straight
  };
  void Write(const Entry& e) override {
    std::lock_guard lock(mu);
    Entry copy = e;
    copy.line = {};
    got.push_back({FormatJSONLine(e), !e.line.empty(), std::move(copy)});
  }
  bool TakesLine() const override { return true; }
  std::mutex mu;
  std::vector<Got> got;
};

// What an entry holds, to make it through the logger and, independently,
// as the Entry that FormatJSONLine formats from its fields.
struct Spec {
  Level level = Level::Info;
  std::vector<std::pair<std::string, std::string>> context;
  std::vector<Field> fields;  // Number fields hold an integer, or a duration in ns ending in "ns"
  std::string message;
};

void Log(const Spec& spec, std::source_location loc) {
  Logger logger;
  for (const auto& [k, v] : spec.context) logger = logger.With(k, v);
  Event e = logger.At(spec.level, loc);
  for (const auto& f : spec.fields) {
    if (f.kind == Field::Kind::Text) {
      e.Str(f.key, f.value);
    } else if (f.value.ends_with("ns")) {
      e.Dur(f.key, std::chrono::nanoseconds(std::stoll(f.value)));
    } else {
      e.Int(f.key, std::stoll(f.value));
    }
  }
  e.Msg(spec.message);
}

// The line FormatJSONLine makes of the same entry, at the time and task given.
std::string Expected(const Spec& spec, const Entry& got, std::source_location loc) {
  Entry e;
  e.level = spec.level;
  e.time = got.time;
  e.task = got.task;
  e.caller = "log_test.cpp:" + std::to_string(loc.line());
  std::vector<Field> context;
  for (const auto& [k, v] : spec.context) context.push_back({k, v, Field::Kind::Text});
  e.context = &context;
  for (Field f : spec.fields) {
    if (f.value.ends_with("ns")) f.value = FormatMillis(std::chrono::nanoseconds(std::stoll(f.value)));
    e.fields.push_back(f);
  }
  e.message = spec.message;
  return FormatJSONLine(e);
}

class LineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taker = std::make_shared<LineTaker>();
    SetWriters({taker});
    SetLevel(Level::Trace);
  }
  void TearDown() override { ResetToInitial(); }
  // Logs each spec and checks that the built line is byte for byte the one
  // formatted from the entry's fields.
  void ExpectSameLines(const std::vector<Spec>& specs) {
    const auto loc = std::source_location::current();
    for (const Spec& spec : specs) Log(spec, loc);
    ASSERT_EQ(taker->got.size(), specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto& got = taker->got[i];
      EXPECT_TRUE(got.straight) << i;
      EXPECT_EQ(got.text, Expected(specs[i], got.entry, loc)) << i;
    }
  }
  std::shared_ptr<LineTaker> taker;
};

// Strings that need escaping, with the byte that does at the start, the end
// and either side of the 16-byte blocks in which strings are checked.
TEST_F(LineLogTest, BuiltLineMatchesTheFormattedEntryForEveryEscape) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "<", ">", "&", "\x7f",
                                  "caf\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xe2\x80"};
  std::vector<Spec> specs;
  for (size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
    for (const auto& special : specials) {
      for (size_t at : {size_t{0}, length / 2, length}) {
        std::string text(length, 'a');
        text.insert(at, special);
        specs.push_back({Level::Info, {}, {{"v", text, Field::Kind::Text}}, text});
        specs.push_back({Level::Warn, {{text, "c"}}, {{text, "k", Field::Kind::Text}}, ""});
      }
    }
  }
  ExpectSameLines(specs);
}

TEST_F(LineLogTest, BuiltLineMatchesTheFormattedEntryForEveryKindOfField) {
  std::vector<Spec> specs;
  for (int level = static_cast<int>(Level::Trace); level <= static_cast<int>(Level::Error); ++level) {
    specs.push_back({static_cast<Level>(level), {}, {}, "level"});
  }
  specs.push_back({Level::Info,
                   {{"device", "abc"}, {"port", "1.2"}},
                   {{"n", "-9223372036854775808", Field::Kind::Number},
                    {"max", "9223372036854775807", Field::Kind::Number},
                    {"took", "1500000ns", Field::Kind::Number},
                    {"whole", "2000000ns", Field::Kind::Number},
                    {"tiny", "1ns", Field::Kind::Number},
                    {"", "", Field::Kind::Text}},
                   ""});
  // Longer than the kept buffer, then short ones: nothing of one line reaches the next.
  specs.push_back({Level::Info, {}, {{"a", std::string(5000, 'x'), Field::Kind::Text}},
                   std::string(3000, 'm')});
  specs.push_back({Level::Info, {}, {{"b", "2", Field::Kind::Text}}, ""});
  specs.push_back({Level::Debug, {}, {}, ""});
  ExpectSameLines(specs);
}

TEST_F(LineLogTest, ErrorsGoInAsTheirMessages) {
  const auto loc = std::source_location::current();
  Logger().At(Level::Error, loc).Err(helvox::Error::New("a \"b\"")).AnErr("cause", helvox::Error::New("c")).Msg("m");
  ASSERT_EQ(taker->got.size(), 1u);
  Spec spec{Level::Error, {}, {{"error", "a \"b\"", Field::Kind::Text}, {"cause", "c", Field::Kind::Text}}, "m"};
  EXPECT_EQ(taker->got[0].text, Expected(spec, taker->got[0].entry, loc));
}

// An entry begun while the thread's own is open is built from fields (it has
// a record of its own); both reach the writer whole and as they were made.
TEST_F(LineLogTest, NestedEntryIsWholeBesideTheBuiltOne) {
  const auto loc = std::source_location::current();
  Spec outer{Level::Warn, {}, {{"outer", "1", Field::Kind::Text}, {"after", "3", Field::Kind::Text}}, "outer"};
  Spec inner{Level::Error, {}, {{"inner", "2", Field::Kind::Text}}, "inner"};
  {
    Event e = Logger().At(Level::Warn, loc);
    e.Str("outer", "1");
    Log(inner, loc);
    e.Str("after", "3").Msg("outer");
  }
  ASSERT_EQ(taker->got.size(), 2u);
  EXPECT_FALSE(taker->got[0].straight);
  EXPECT_EQ(taker->got[0].text, Expected(inner, taker->got[0].entry, loc));
  EXPECT_TRUE(taker->got[1].straight);
  EXPECT_EQ(taker->got[1].text, Expected(outer, taker->got[1].entry, loc));
}

// With a writer that needs fields beside one that takes lines, every entry
// is built from fields and both writers get the same line.
TEST_F(LineLogTest, WriterThatNeedsFieldsGetsThemAndLinesStayTheSame) {
  auto capture = std::make_shared<Capture>();
  SetWriters({taker, capture});
  Logger().With("c", "1").Info().Str("k", "v<").Int("n", 3).Msg("m");
  ASSERT_EQ(taker->got.size(), 1u);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_FALSE(taker->got[0].straight);
  EXPECT_EQ(taker->got[0].text, capture->lines[0]);
}

// An entry goes to the writers it was begun with; the next one to the new ones.
TEST_F(LineLogTest, EntryOpenAcrossSetWritersGoesWhereItBegan) {
  auto capture = std::make_shared<Capture>();
  {
    Event e = Info();
    e.Str("k", "before");
    SetWriters({capture});
    e.Msg("begun before");
  }
  Info().Msg("after");
  ASSERT_EQ(taker->got.size(), 1u);
  EXPECT_NE(taker->got[0].text.find("begun before"), std::string::npos);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("after"), std::string::npos);
}

TEST_F(LineLogTest, ManyThreadsBuildTheirOwnLines) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  const auto loc = std::source_location::current();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, loc] {
      for (int i = 0; i < kEntries; ++i) {
        Log({Level::Info, {{"t", std::to_string(t)}},
             {{"i", std::to_string(i), Field::Kind::Number},
              {"pad", std::string(static_cast<size_t>(i % 40) * 30, '"'), Field::Kind::Text}},
             "m" + std::to_string(t)},
            loc);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(taker->got.size(), static_cast<size_t>(kThreads * kEntries));
  std::vector<int> next(kThreads, 0);  // each thread's entries arrive in its order
  for (const auto& got : taker->got) {
    ASSERT_TRUE(got.straight);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got.text, m, std::regex(R"re("t":"(\d+)",.*"i":(\d+),)re")))
        << got.text;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]++) << got.text;
    Spec spec{Level::Info, {{"t", std::to_string(t)}},
              {{"i", std::to_string(i), Field::Kind::Number},
               {"pad", std::string(static_cast<size_t>(i % 40) * 30, '"'), Field::Kind::Text}},
              "m" + std::to_string(t)};
    ASSERT_EQ(got.text, Expected(spec, got.entry, loc));
  }
}

// Each thread counts its lines apart; a reader sums the threads running and
// those that have ended, before and after they end, never twice.
TEST(LineCounts, ThreadsRunningAndEndedAllCountOnce) {
  const LineCounts before = Lines(Sink::Console);
  std::thread ended([] {
    for (int i = 0; i < 100; ++i) CountLine(Sink::Console, true);
    CountLine(Sink::Console, false);
  });
  ended.join();
  std::latch counted(1), finish(1);
  std::thread running([&] {
    for (int i = 0; i < 50; ++i) CountLine(Sink::Console, true);
    counted.count_down();
    finish.wait();
  });
  counted.wait();
  CountLine(Sink::Console, false);  // this thread's own
  const LineCounts during = Lines(Sink::Console);
  finish.count_down();
  running.join();
  const LineCounts after = Lines(Sink::Console);
  EXPECT_EQ(during.written - before.written, 150u);
  EXPECT_EQ(during.failed - before.failed, 2u);
  EXPECT_EQ(after.written, during.written);
  EXPECT_EQ(after.failed, during.failed);
}

TEST(LogConsole, LineFormWithoutColour) {
  Entry e;
  e.level = Level::Warn;
  e.caller = "x.cpp:3";
  e.task = 7;
  e.fields = {{"error", "bad", Field::Kind::Text}, {"n", "3", Field::Kind::Number}};
  e.message = "hello";
  std::string line = FormatConsoleLine(e, false);
  std::regex form(R"re(\S+ WRN 7 x\.cpp:3 > error="bad" n=3 hello\n)re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  std::string colored = FormatConsoleLine(e, true);
  EXPECT_NE(colored.find("\x1b[31mWRN"), std::string::npos);
}

// Text from outside in a message or a field can neither start a new line nor
// reach the terminal as an escape sequence.
TEST(LogConsole, OutsideTextCannotForgeLinesOrEscapes) {
  Entry e;
  e.level = Level::Error;
  e.caller = "x.cpp:3";
  e.task = 7;
  e.fields = {{"ip", "1.2.3.4\nFORGED LINE\x1b[2J\xc2\x9b" "31m", Field::Kind::Text},
              {"error", "read 1.2.3.4\r\nFORGED\x07", Field::Kind::Text}};
  e.message = "set 1.2.3.4\nFORGED LINE \x1b]0;title\x07 \xc2\x85 \xe2\x80\xa8 caf\xc3\xa9";
  for (bool colour : {false, true}) {
    std::string line = FormatConsoleLine(e, colour);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    // The only escape sequences are the writer's own colours.
    for (size_t at = line.find('\x1b'); at != std::string::npos; at = line.find('\x1b', at + 1)) {
      EXPECT_TRUE(colour && line.compare(at, 2, "\x1b[") == 0 && line.find('m', at) < at + 6)
          << line.substr(at, 8);
    }
    EXPECT_NE(line.find("caf\xc3\xa9"), std::string::npos);  // printable text stays readable
    EXPECT_NE(line.find("set 1.2.3.4\\nFORGED LINE \\x1b]0;title\\x07"), std::string::npos)
        << line;
  }
}

TEST(LogDeath, FatalEndsWith255AndPanicAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal().Msg("bye"), ::testing::ExitedWithCode(255), "bye");
  EXPECT_DEATH(Panic().Msg("panic here"), "panic here");
}

// The hook runs after the entry is written and before the process ends; one
// that writes a fatal entry itself still ends the process, without looping.
void SayParked() { (void)!::write(2, "outputs parked\n", 15); }
void FatalAgain() {
  SayParked();
  Fatal().Msg("fatal inside the hook");
}

TEST(LogDeath, TheFatalHookRunsBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    FatalHook hook;
    const char* output;  // what standard error must show, in order
  };
  const Case cases[] = {
      {"hook", SayParked, "bye(.|\n)*outputs parked"},
      {"hook that writes a fatal entry", FatalAgain, "outputs parked(.|\n)*fatal inside the hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SetFatalHook(c.hook);
          Fatal().Msg("bye");
        },
        ::testing::ExitedWithCode(255), c.output);
  }
  EXPECT_DEATH(
      {
        SetFatalHook(SayParked);
        Panic().Msg("panic here");
      },
      "panic here(.|\n)*outputs parked");
}

}  // namespace
}  // namespace helvox::log
