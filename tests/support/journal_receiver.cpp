/*
 * Takes posted batches of journal events and answers with the highest event id held for that
 * serial number and journal. Handle logs each well-formed event as arrived, then keeps it only if
 * its id exceeds that mark, so a resent batch is kept once. One mutex guards the lists and marks;
 * readers get copies.
 */
#include "tests/support/journal_receiver.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tarsel::testsupport {
namespace {

std::string Text(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// `why` goes into the JSON unescaped, so it must hold no quotes or backslashes.
Reply Refused(const char* why) {
  return Reply{.status = 400, .body = std::string(R"({"error":")") + why + "\"}"};
}

}  // namespace

Reply JournalReceiver::Handle(const Request& request) {
  rapidjson::Document doc;
  doc.Parse(request.body.data(), request.body.size());
  if (doc.HasParseError() || !doc.IsObject()) return Refused("not a JSON object");
  std::string serial = Text(doc, "serialNumber"), journal = Text(doc, "journal");
  auto events = doc.FindMember("events");
  if (serial.empty() || journal.empty() || events == doc.MemberEnd() || !events->value.IsArray()) {
    return Refused("want serialNumber, journal and events");
  }
  std::lock_guard lock(mu_);
  int64_t& highest = highest_[{serial, journal}];
  for (const auto& e : events->value.GetArray()) {
    // Events ahead of a bad one stay recorded and the mark stays raised, so a resend skips them as
    // duplicates.
    if (!e.IsObject() || !e.HasMember("id") || !e["id"].IsInt64()) return Refused("event id");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    e.Accept(writer);
    ReceivedEvent got{.serial = serial,
                      .journal = journal,
                      .id = e["id"].GetInt64(),
                      .type = Text(e, "type"),
                      .door = Text(e, "door"),
                      .time = Text(e, "time"),
                      .late = e.HasMember("late") && e["late"].IsBool() && e["late"].GetBool(),
                      .json = text.GetString()};
    arrived_.push_back(got);
    // The deduplication key: (serialNumber, journal, id). A gap is allowed:
    // events dropped at the terminal's capacity.
    if (got.id <= highest) continue;
    // With the mark at 4, ids 5, 7, 6 keep 5 and 7 but skip 6, so order within a batch matters.
    highest = got.id;
    kept_.push_back(got);
    // Runs with mu_ held, so a slow callback holds up Handle, Kept and Arrived.
    if (on_kept) on_kept(kept_.back());
  }
  return Reply{.body = "{\"accepted\":" + std::to_string(highest) + "}"};
}

std::vector<ReceivedEvent> JournalReceiver::Kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::vector<ReceivedEvent> JournalReceiver::Arrived() const {
  std::lock_guard lock(mu_);
  return arrived_;
}

}  // namespace tarsel::testsupport
