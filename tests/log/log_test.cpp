#include "helvox/pkg/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "helvox/pkg/log/fatal_hook.hpp"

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
