/*
 * Pins the text and JSON forms of the access and status records: what ToJSON writes, what FromJSON
 * accepts or refuses, and how times, ToText and Dump look. The writing tests compare whole
 * strings, so member order and spelling are part of the contract. The reading tests go the other
 * way, from a body to a record or to an exact error text. Written times follow the process's time
 * zone, so tests that compare one against fixed text set the zone with ScopedTimeZone first. Small
 * builders at the top supply the shared instant, scanned code and terminal status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "pkg/model/json.hpp"
#include "tests/support/scoped_time_zone.hpp"

namespace tarsel::model {
namespace {

using namespace std::chrono;
using testsupport::ScopedTimeZone;

// 2024-02-22T10:34:17Z plus `nanos`.
Time ExampleTime(int64_t nanos = 123400000) {
  // The fraction is added before the cast to the clock's own duration. The default of 123400000 ns
  // is the .1234 seen in the expected texts.
  return Time(duration_cast<Time::duration>(
      (sys_days(2024y / February / 22) + 10h + 34min + 17s + nanoseconds(nanos))
          .time_since_epoch()));
}

// The smallest identification that carries a code: one barcode tag, which the JSON shows as type
// 12288.
helvox::model::Identification ScannedCode(const std::string& code) {
  helvox::model::Tag tag;
  tag.type = helvox::model::TAG_TYPE_BARCODE;
  tag.number = code;
  helvox::model::Credentials credentials;
  credentials.tags.push_back(tag);
  helvox::model::Identification id;
  id.credentials = credentials;
  return id;
}

StatusRequest TerminalStatus(const std::string& serial, Time ts) {
  StatusRequest r;
  r.SerialNumber = serial;
  r.Timestamp = ts;
  // IOActions is optional, so it needs a value before Outputs can be assigned. Inputs stays empty,
  // which lets the callers see an empty list next to a filled one.
  r.IOActions.emplace();
  r.IOActions->Outputs = {IOAssociation{"enterOut", "1"}, IOAssociation{"exitOut", "2"}};
  return r;
}

TEST(ModelJSON, AccessRequestExampleLine) {
  // A POSIX zone string counts hours west of Greenwich, so CET-1 lies one hour east: 10:34:17Z is
  // written as 11:34:17 with +01:00.
  ScopedTimeZone tz("CET-1");
  AccessRequest r{.SerialNumber = "f513f49f-22b7-591a-9698-d9228a8591ef",
                  .Identification = ScannedCode("ABC-123"),
                  .Workcode = 0,
                  .InOut = helvox::model::INOUT_IN,
                  .Timestamp = ExampleTime()};
  auto json = ToJSON(r);
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(*json, R"({"serialNumber":"f513f49f-22b7-591a-9698-d9228a8591ef","identification":)"
                   R"({"credentials":{"tags":[{"type":12288,"number":"ABC-123"}]}},"workcode":0,)"
                   R"("inOut":1,"ts":"2024-02-22T11:34:17.1234+01:00"})");
}

TEST(ModelJSON, StatusRequestExampleLine) {
  ScopedTimeZone tz("CET-1");
  auto json = ToJSON(TerminalStatus("f513f49f-22b7-591a-9698-d9228a8591ef", ExampleTime()));
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(*json,
            R"({"serialNumber":"f513f49f-22b7-591a-9698-d9228a8591ef","model":"","version":"",)"
            R"("uptime":0,"temperature":0,"ip":"","ts":"2024-02-22T11:34:17.1234+01:00",)"
            R"("ioActions":{"inputs":null,"outputs":[{"name":"enterOut","io":"1"},)"
            R"({"name":"exitOut","io":"2"}]}})");
}

// Default records show that unset members are still written: empty strings, zeros, null for an
// absent optional or an empty list, and the Unix epoch for a time. The identification is the
// exception in depth: it appears as {} without its unset credentials.
TEST(ModelJSON, EmptyRecordsWriteEveryMember) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    helvox::Result<std::string> json;
    const char* want;
  };
  // The conversions run while this array is built, so the zone above must already be in force;
  // with another one the epoch would carry a local offset instead of Z.
  const Case cases[] = {
      {ToJSON(AccessRequest{}), R"({"serialNumber":"","identification":{},"workcode":0,"inOut":0,)"
                                R"("ts":"1970-01-01T00:00:00Z"})"},
      {ToJSON(AccessResponse{}), R"({"user":null,"message":"","action":null,"confirmation":null})"},
      {ToJSON(Action{}), R"({"output":"","input":"","timeout":0})"},
      {ToJSON(Confirmation{}), R"({"code":"","confirmed":false})"},
      {ToJSON(IOActions{}), R"({"inputs":null,"outputs":null})"},
      {ToJSON(IOAssociation{}), R"({"name":"","io":""})"},
      {ToJSON(StatusRequest{}),
       R"({"serialNumber":"","model":"","version":"","uptime":0,"temperature":0,"ip":"",)"
       R"("ts":"1970-01-01T00:00:00Z","ioActions":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.json.ok()) << c.want;
    EXPECT_EQ(*c.json, c.want);
  }
}

TEST(ModelJSON, FilledResponseAndNestedLibraryRecords) {
  AccessResponse r;
  r.User.emplace();
  // The nested user record writes the two members set here and leaves out its unset ones, unlike
  // the records around it.
  r.User->id = 7;
  r.User->name = "Ann";
  r.Message = "<welcome & go>";
  // A duration is written as a whole number of nanoseconds, so 1500ms becomes 1500000000.
  r.Action = Action{.Output = "2", .Input = "3", .Timeout = 1500ms};
  r.Confirmation = Confirmation{.Code = "c\"1\n", .Confirmed = true};
  auto json = ToJSON(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"user":{"id":7,"name":"Ann"},"message":"\u003cwelcome \u0026 go\u003e",)"
                   R"("action":{"output":"2","input":"3","timeout":1500000000},)"
                   R"("confirmation":{"code":"c\"1\n","confirmed":true}})");
}

TEST(ModelJSON, InvalidUTF8AndNullListElements) {
  IOActions io;
  // An absent element keeps its place in the list as null, so later indexes do not shift. Outputs
  // is left empty and is null as a whole.
  io.Inputs = {std::nullopt, IOAssociation{"in\xff", "x"}};
  auto json = ToJSON(io);
  ASSERT_TRUE(json.ok());
  // An invalid byte becomes U+FFFD, written as its UTF-8 bytes.
  EXPECT_EQ(*json,
            "{\"inputs\":[null,{\"name\":\"in\xEF\xBF\xBD\",\"io\":\"x\"}],\"outputs\":null}");
}

TEST(ModelJSON, TimeTextFollowsLocalOffsetAndClockFraction) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // The zone's sign is the reverse of the written offset: NST3:30 is 3:30 behind UTC, so 10:34
  // becomes 07:04 with -03:30. Trailing zeros of the fraction are dropped: 120000 ns is
  // 0.000120000 s and is written .00012, while a zero fraction has no dot.
  const Case cases[] = {
      {"UTC0", 0, "2024-02-22T10:34:17Z"},
      {"UTC0", 500000000, "2024-02-22T10:34:17.5Z"},
      {"CET-1", 123400000, "2024-02-22T11:34:17.1234+01:00"},
      {"CET-1", 1, "2024-02-22T11:34:17.000000001+01:00"},
      {"NST3:30", 999999999, "2024-02-22T07:04:17.999999999-03:30"},
      {"IST-5:30", 120000, "2024-02-22T16:04:17.00012+05:30"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatTime(ExampleTime(c.nanos)), c.want) << c.tz;
    // The expected text must also read back to the same instant, down to the nanosecond, whichever
    // offset it carries.
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, ExampleTime(c.nanos)) << c.want;
  }
}

TEST(ModelJSON, ParseTimeRefusesMalformedText) {
  // The near misses include a missing zone, 30 February, hour 24, a dot with no digits after it, a
  // space in place of the T, an offset without its colon, and text after the Z.
  for (const char* text : {"", "2024-02-22", "2024-02-22T10:34:17", "2024-02-30T10:34:17Z",
                           "2024-02-22T24:00:00Z", "2024-02-22T10:34:17.Z", "2024-02-22 10:34:17Z",
                           "2024-02-22T10:34:17+0100", "2024-02-22T10:34:17Zjunk"}) {
    EXPECT_FALSE(ParseTime(text).ok()) << text;
  }
}

TEST(ModelJSON, WritingFailsOnlyForNonFiniteTemperature) {
  StatusRequest r = TerminalStatus("x", ExampleTime());
  // 21.5 is exact in binary, so its decimal text has no rounding digits to allow for.
  r.Temperature = 21.5f;
  auto json = ToJSON(r);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("temperature":21.5,)"), std::string::npos) << *json;
  // JSON has no number for NaN or infinity, so the conversion has to return an error instead of
  // text that no reader would accept.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    r.Temperature = bad;
    EXPECT_FALSE(ToJSON(r).ok());
  }
}

// No zone is set here on purpose of the comparison: the text carries its own offset, so the
// instant must survive in whatever zone the test runs. Fractions of 123456789 ns and 1 ns would
// show any loss of precision.
TEST(ModelJSON, RequestsSurviveWritingAndReading) {
  AccessRequest access{.SerialNumber = "s",
                       .Identification = ScannedCode("ABC-123"),
                       .Workcode = 0,
                       .InOut = helvox::model::INOUT_OUT,
                       .Timestamp = ExampleTime(123456789)};
  AccessRequest access_back;
  // An error converts to true when something failed, so ASSERT_FALSE means that reading succeeded.
  ASSERT_FALSE(FromJSON(*ToJSON(access), &access_back));
  EXPECT_EQ(access_back, access);

  StatusRequest status = TerminalStatus("s", ExampleTime(1));
  status.Uptime = 90s;
  status.Temperature = -4.25f;
  StatusRequest status_back;
  ASSERT_FALSE(FromJSON(*ToJSON(status), &status_back));
  EXPECT_EQ(status_back, status);
}

TEST(ModelJSON, ReadingAnswers) {
  struct Case {
    const char* body;
    AccessResponse want;
  };
  AccessResponse release_one;
  release_one.Action = Action{.Output = "1"};
  AccessResponse full;
  full.User.emplace();
  full.User->id = 7;
  full.User->enabled = true;
  full.Message = "hi";
  full.Action = Action{.Output = "2", .Input = "in", .Timeout = 3s};
  full.Confirmation = Confirmation{.Code = "c", .Confirmed = true};
  // The rules behind these bodies: a key matches without regard to case, but an exact match wins
  // whether it comes before or after the other spelling; unknown members are skipped; null leaves
  // an optional absent; and reading stops after the first complete object, so whatever follows it
  // is ignored. A timeout of 3000000000 ns is 3s.
  const Case cases[] = {
      {R"({"action":{"output":"1"}})", release_one},
      {R"({"action":null})", {}},
      {"{}", {}},
      {" \n{\"user\":null,\"confirmation\":null}", {}},
      {R"({"ACTION":{"Output":"1"}})", release_one},
      {R"({"Action":{"output":"2"},"action":{"output":"1"}})", release_one},
      {R"({"action":{"output":"1"},"Action":{"output":"2"}})", release_one},
      {R"({"extra":[1,{"a":2}],"action":{"output":"1","more":true}})", release_one},
      {R"({"action":{"output":"1"}} trailing <html>)", release_one},
      {R"({"action":{"output":"1"}}{"action":null})", release_one},
      {R"({"user":{"id":7,"enabled":true},"message":"hi","action":{"output":"2","input":"in",)"
       R"("timeout":3000000000},"confirmation":{"code":"c","confirmed":true}})",
       full},
  };
  for (const auto& c : cases) {
    AccessResponse got;
    // A leftover value shows that reading starts from a fresh record: bodies without a message
    // must still end with an empty one.
    got.Message = "stale";
    auto err = FromJSON(c.body, &got);
    EXPECT_FALSE(err) << c.body << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.body << " gave " << ToText(got);
  }
}

TEST(ModelJSON, ReadingRefusesWrongTypes) {
  struct Case {
    const char* body;
    const char* want;  // the error text
  };
  // Syntax errors give a byte offset, while type errors give the dotted path of the member.
  // Integers are checked for form and for range separately: 1.5 is no integer, and -1 is one that
  // the user's id cannot hold.
  const Case cases[] = {
      {"", "invalid json at offset 0: the document is empty"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid json at offset 0: invalid value"},
      {"[]", "want an object, got an array"},
      {R"({"action":{"output":1}})", "field action.output: want a string, got a number"},
      {R"({"action":"1"})", "field action: want an object, got a string"},
      {R"({"action":{"timeout":1.5}})", "field action.timeout: not a 64-bit integer"},
      {R"({"confirmation":{"confirmed":"yes"}})",
       "field confirmation.confirmed: want true or false, got a string"},
      {R"({"message":false})", "field message: want a string, got false"},
      {R"({"user":{"id":-1}})", "field user.id: -1 out of range"},
      {R"({"user":[]})", "field user: want an object, got an array"},
  };
  for (const auto& c : cases) {
    AccessResponse got;
    auto err = FromJSON(c.body, &got);
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
}

// Answers whose shape would cost far more memory than their size are refused
// before a document is built: arrays at the top, nesting beyond 32 levels
// (brackets inside strings do not count).
TEST(ModelJSON, ReadingRefusesArraysAndDeepNestingUpFront) {
  // The object counts as the first level and the arrays add depth - 1 more, so nested(32) is
  // exactly at the limit.
  auto nested = [](int depth) {
    return "{\"extra\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  AccessResponse got;
  // An array at the top is refused for being one, even though its million brackets would break the
  // depth limit too.
  EXPECT_EQ(FromJSON(" [" + std::string(1 << 20, '[') , &got).Message(), "want an object, got an array");
  EXPECT_FALSE(FromJSON(nested(32), &got));
  // The text before the arrays takes offsets 0 to 8, so the 32nd bracket sits at 9 + 31 = 40 and
  // opens level 33. The far deeper body below reports the same offset because the scan stops at
  // the first bracket beyond the limit.
  EXPECT_EQ(FromJSON(nested(33), &got).Message(), "invalid json at offset 40: nested deeper than 32");
  EXPECT_EQ(FromJSON(nested(200000), &got).Message(),
            "invalid json at offset 40: nested deeper than 32");
  // In this raw string the backslash and quote are a JSON escape, so the braces after them are
  // still inside the message and must not count.
  const std::string in_strings = R"({"message":"[[[[\"{{{{","action":{"output":"1"}})";
  // Offset 12 is just past the message's opening quote, so the 100 added brackets are string
  // content as well.
  EXPECT_FALSE(FromJSON(std::string(in_strings).replace(12, 0, std::string(100, '[')), &got));
  ASSERT_TRUE(got.Action);
  EXPECT_EQ(got.Action->Output, "1");
}

TEST(ModelJSON, ReadingFillsWhatItCanAndReportsTheFirstError) {
  AccessResponse got;
  // Both members of the action have a wrong type, and the first one is reported. The message stays
  // filled and the action stays present, so a caller must check the error before using the record.
  auto err = FromJSON(R"({"message":"hi","action":{"output":1,"input":2}})", &got);
  EXPECT_EQ(err.Message(), "field action.output: want a string, got a number");
  EXPECT_EQ(got.Message, "hi");
  ASSERT_TRUE(got.Action.has_value());
}

TEST(ModelJSON, ReadingRequestsChecksTimesAndLists) {
  StatusRequest status;
  EXPECT_EQ(FromJSON(R"({"ts":"yesterday"})", &status).Message(),
            R"(field ts: cannot parse "yesterday" as RFC 3339 time)");
  // The path includes the list index. The null at index 0 is accepted, and the fault is found in
  // the element at index 1.
  EXPECT_EQ(FromJSON(R"({"ioActions":{"outputs":[null,{"io":2}]}})", &status).Message(),
            "field ioActions.outputs[1].io: want a string, got a number");
  AccessRequest access;
  // 4294967296 is 2 to the 32nd power, one more than 32 bits can hold; it is refused instead of
  // wrapping to 0.
  EXPECT_EQ(FromJSON(R"({"inOut":4294967296})", &access).Message(),
            "field inOut: not a 32-bit integer");
}

TEST(ModelText, FieldByFieldAndDump) {
  ScopedTimeZone tz("UTC0");
  AccessResponse r;
  r.Action = Action{.Output = "1"};
  // ToText names the fields and shows an absent optional as <nil>.
  EXPECT_EQ(ToText(r),
            "{User:<nil> Message: Action:{Output:1 Input: Timeout:0s} "
            "Confirmation:<nil>}");
  StatusRequest s = TerminalStatus("abc", ExampleTime(0));
  // Dump writes the values without names. An empty string still takes its place between two
  // spaces, so the empty model and version leave three spaces after the serial number, and the
  // empty address leaves two before the time.
  EXPECT_EQ(Dump(s), "{abc   0s 0  2024-02-22T10:34:17Z {[] [{enterOut 1} {exitOut 2}]}}");
  EXPECT_EQ(ToText(s),
            "{SerialNumber:abc Model: Version: Uptime:0s Temperature:0 Ip: "
            "Timestamp:2024-02-22T10:34:17Z IOActions:{Inputs:[] "
            "Outputs:[{Name:enterOut IO:1} {Name:exitOut IO:2}]}}");
}

}  // namespace
}  // namespace tarsel::model
