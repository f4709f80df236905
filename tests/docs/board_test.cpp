// docs/board.md states values that the code decides: line numbers, reader
// identifiers, timings, unit names and folders, the events-service examples
// and the example configuration. These tests read the page and compare.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/model/json.hpp"
#include "pkg/server/serve.hpp"
#include "pkg/svcmgr/unit.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"

namespace tarsel {
namespace {

// A file that cannot be opened reads as an empty string, with no error here. The tests then fail
// at their first check of a section, row count or block count, so such a failure may mean a
// missing page.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Page() { return ReadFile(std::string(TARSEL_SOURCE_DIR) + "/docs/board.md"); }

// The text of the section under "## <heading>", up to the next "## ".
std::string Section(const std::string& heading) {
  std::string page = Page();
  // The heading must fill its whole line: the newline before "## " keeps "### " headings out, and
  // the one after it keeps out longer headings that begin with the same words. An unknown heading
  // gives an empty section.
  auto at = page.find("\n## " + heading + "\n");
  if (at == std::string::npos) return "";
  // Searching from the next character steps over the section's own "\n## ", which would otherwise
  // be found again and give an empty text.
  auto end = page.find("\n## ", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Trim(std::string s) {
  // Strips blanks and backquotes from both ends, so a cell holding a quoted path compares equal to
  // the bare path in the code. Those inside the text stay, and a cell of nothing else becomes
  // empty.
  auto b = s.find_first_not_of(" `");
  auto e = s.find_last_not_of(" `");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The body rows of the first table in `text` whose header begins with `first`.
std::vector<std::vector<std::string>> Table(const std::string& text, const std::string& first) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (line.rfind("| " + first + " |", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    // The first line that is not a table line ends the table, so later tables of the same section
    // are not read.
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    // Without the leading bar there is no empty first cell, and the closing bar adds none either,
    // because getline finds nothing after it. "| 7 | output | x |" gives the three cells "7",
    // "output" and "x".
    std::istringstream cs(line.substr(1));
    std::string cell;
    while (std::getline(cs, cell, '|')) cells.push_back(Trim(cell));
    rows.push_back(cells);
  }
  return rows;
}

// The fenced blocks of `language` in `text`, in order.
std::vector<std::string> Blocks(const std::string& text, const std::string& language) {
  std::vector<std::string> out;
  std::string open = "```" + language + "\n";
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    // The block keeps its last newline. If the closing fence is missing, end is npos: the block
    // then takes the rest of the text, and the next search from npos ends the loop.
    auto end = text.find("```", at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(BoardGuide, GpioLineMap) {
  using namespace controller;
  // The keys are the first words of the table's third column; the page may go on with more text
  // after them. No key may be the beginning of another, or one row would be checked against two
  // lines.
  const std::map<std::string, std::pair<int, std::string>> want = {
      {"anti-passback", {kAntipassbackOutput, "output"}},
      {"entry release", {kEntryRelease, "output"}},
      {"entry confirmation", {kEntryConfirm, "output"}},
      {"exit release", {kExitRelease, "output"}},
      {"exit confirmation", {kExitConfirm, "output"}},
      {"passage sensor", {kSensorInput, "input"}},
      {"entry reader's input", {kEntryInput, "input"}},
      {"exit reader's input", {kExitInput, "input"}},
  };
  auto rows = Table(Section("GPIO lines"), "Line");
  ASSERT_EQ(rows.size(), want.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    bool found = false;
    for (const auto& [role, line] : want) {
      if (row[2].rfind(role, 0) != 0) continue;
      found = true;
      EXPECT_EQ(std::stoi(row[0]), line.first) << role;
      EXPECT_EQ(row[1], line.second) << role;
    }
    EXPECT_TRUE(found) << row[2];
  }
}

// The columns are reader, port path, identifier, direction, release line and confirmation line, in
// that order.
TEST(BoardGuide, ReaderIdentifiersAndTheirLines) {
  struct Want {
    std::string_view id;
    int in_out, release, confirm;
  };
  const std::map<std::string, Want> want = {
      {"entry",
       {controller::kEntryReaderID, helvox::model::INOUT_IN, controller::kEntryRelease,
        controller::kEntryConfirm}},
      {"exit",
       {controller::kExitReaderID, helvox::model::INOUT_OUT, controller::kExitRelease,
        controller::kExitConfirm}},
  };
  auto rows = Table(Section("Code readers"), "Reader");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    // Stops at an unknown reader name, for which at() below would throw.
    ASSERT_TRUE(want.count(row[0])) << row[0];
    const Want& w = want.at(row[0]);
    // Ties three values together: the port path on the page must hash to the identifier on the
    // page, and that identifier must be the one the controller uses.
    EXPECT_EQ(helvox::UUIDv5(row[1]), row[2]) << "identifier of port path " << row[1];
    EXPECT_EQ(row[2], w.id);
    EXPECT_EQ(std::stoi(row[3]), w.in_out);
    EXPECT_EQ(std::stoi(row[4]), w.release);
    EXPECT_EQ(std::stoi(row[5]), w.confirm);
  }
}

// The readers are looked for all the time, not once at start.
TEST(BoardGuide, ReadersAreLookedForAgain) {
  std::string section = Section("Code readers");
  std::smatch m;
  std::regex again(R"(looks for the readers again every (\d+) s)");
  ASSERT_TRUE(std::regex_search(section, m, again)) << section;
  controller::Timing t;
  // The page speaks of seconds and the field counts milliseconds: "every 5 s" would need a count
  // of 5000.
  EXPECT_EQ(std::stol(m[1]) * 1000, t.enumerate_retry.count());
  EXPECT_EQ(section.find("looks at the readers once"), std::string::npos);
}

TEST(BoardGuide, Timings) {
  using std::chrono::seconds;
  controller::Timing t;
  // Brings durations of different units to a plain count of milliseconds, so that one map can hold
  // them all.
  auto s = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const std::map<std::string, long> want = {
      {"ready pulse", s(t.ready_pulse)},
      {"anti-passback pulse", s(t.antipassback_pulse)},
      {"release output", s(t.release_window)},
      {"passage sensor watched", s(t.sensor_watch)},
      {"confirmation pulse", s(t.confirm_pulse)},
      {"pause after a failed read", s(t.capture_retry)},
      {"pause between reader searches", s(t.enumerate_retry)},
      {"status record", s(client::kStatusPeriod)},
      {"watchdog", s(seconds(svcmgr::kWatchdogSeconds))},
  };
  std::string section = Section("Timings");
  auto rows = Table(section, "What");
  ASSERT_EQ(rows.size(), want.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    bool found = false;
    for (const auto& [what, ms] : want) {
      if (row[0].rfind(what, 0) != 0) continue;
      found = true;
      // The unit is checked before the number, since stol stops at the blank and would accept any
      // unit. The cells hold whole seconds: "10 s" reads as 10 and compares as 10000 ms.
      ASSERT_EQ(row[1].substr(row[1].size() - 2), " s") << row[1];
      EXPECT_EQ(std::stol(row[1]) * 1000, ms) << what;
    }
    EXPECT_TRUE(found) << row[0];
  }

  std::smatch m;
  // The \s+ lets the page break the line before "of a"; the other blanks must stand as written.
  std::regex listen(
      R"(at least (\d+) of the (\d+) polls \((\d+) ms apart\)\s+of a (\d+) ms window)");
  ASSERT_TRUE(std::regex_search(section, m, listen));
  EXPECT_EQ(std::stoi(m[1]), terminal::gpio::kListenMinActive);
  // The number of polls is not a constant of its own but follows from the other two: a 200 ms
  // window polled every 20 ms would give 10.
  EXPECT_EQ(std::stoi(m[2]), terminal::gpio::kListenWindow / terminal::gpio::kListenPoll);
  EXPECT_EQ(std::stoi(m[3]), terminal::gpio::kListenPoll.count());
  EXPECT_EQ(std::stoi(m[4]), terminal::gpio::kListenWindow.count());
}

TEST(BoardGuide, UnitNamesAndFoldersOfEachProfile) {
  auto rows = Table(Section("Install the service"), "Build");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    // The first word of the "Build" cell names the profile and so the folder under configs/ whose
    // app.toml is read.
    std::string profile = row[0].substr(0, row[0].find(' '));
    auto tree =
        toml::parse_file(std::string(TARSEL_SOURCE_DIR) + "/configs/" + profile + "/conf/app.toml");
    // A key missing from the file reads as an empty string, so it shows up as a difference from
    // the page instead of an exception.
    EXPECT_EQ(row[1], tree["vendor"]["productName"].value_or(std::string()) + ".service");
    EXPECT_EQ(row[2], tree["path"]["linux"]["config"].value_or(std::string()));
    EXPECT_EQ(row[3], tree["path"]["linux"]["log"].value_or(std::string()));
    EXPECT_EQ(row[4], tree["path"]["linux"]["data"].value_or(std::string()));
  }
}

// Each JSON example reads as its record and writes back as the same text.
TEST(BoardGuide, EventsServiceExamplesAreWhatTheServiceExchanges) {
  // In POSIX notation this is one hour ahead of UTC with no summer time. Local times in the
  // records then come out the same on every machine; tzset makes the C library take up the change.
  setenv("TZ", "CET-1", 1);
  tzset();
  auto blocks = Blocks(Section("Events service"), "json");
  ASSERT_EQ(blocks.size(), 3u);
  // The record argument only selects the type and is filled as a copy. The comparison is of text,
  // so the order of keys and the spacing on the page count too. A failed ASSERT leaves just this
  // lambda, and the next example is still checked.
  auto round_trip = [](const std::string& text, auto record) {
    std::string json = text.substr(0, text.find_last_not_of('\n') + 1);
    ASSERT_FALSE(model::FromJSON(json, &record)) << json;
    auto back = model::ToJSON(record);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), json);
  };
  round_trip(blocks[0], model::AccessRequest{});
  round_trip(blocks[1], model::AccessResponse{});
  round_trip(blocks[2], model::StatusRequest{});

  // Read once more because the lambda above filled its own copy.
  model::AccessResponse grant;
  ASSERT_FALSE(model::FromJSON(blocks[1], &grant));
  ASSERT_TRUE(grant.Action);
  EXPECT_EQ(grant.Action->Output, "1") << "the example answer grants";
  unsetenv("TZ");
  tzset();
}

TEST(BoardGuide, ExampleConfigurationIsValid) {
  auto blocks = Blocks(Section("A production configuration"), "toml");
  ASSERT_EQ(blocks.size(), 1u);
  toml::table t;
  // The table is declared outside the macro so that the parsed result outlives it; a syntax error
  // prints the whole example.
  ASSERT_NO_THROW(t = toml::parse(blocks[0])) << blocks[0];
  std::string url = t["events"]["url"].value_or(std::string());
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_TRUE(controller::ValidAntipassbackCode(
      t["controller"]["antipassback_code"].value_or(std::string())));
  EXPECT_EQ(t["api"]["listen"].value_or(std::string()), server::kDefaultListenAddress);
  // The fallback "x" tells a missing key from an empty one: the example must name the chip key and
  // leave it empty.
  EXPECT_EQ(t["gpio"]["chip"].value_or(std::string("x")), "");
}

}  // namespace
}  // namespace tarsel
