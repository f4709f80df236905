// `tarsel journal`: every kept event as the JSON object of the wire plus
// "delivered", oldest first, then one summary line.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/journal/service.hpp"
#include "pkg/journal/wire.hpp"

namespace tarsel::cmd {
namespace {

// Both the read limit and the unit of output, so memory follows the page and not the size of the
// journal.
constexpr int64_t kPage = 1000;

// Writes every kept event; the summary on success.
helvox::Result<journal::Summary> PrintEvents(journal::Store& store) {
  // Taken once, before the first page: every event is judged against the same delivered_up_to and
  // the same now. One that is delivered during the printing still shows as not delivered, in line
  // with the summary printed last.
  auto summary = store.Summarize();
  if (!summary.ok()) return summary;
  auto now = std::chrono::system_clock::now();
  // The last id of a page is where the next one starts. With ids 1 to 2500 the reads return 1000,
  // 1000 and 500 events, and a fourth, empty one ends the loop.
  for (int64_t after = 0;;) {
    auto page = store.After(after, kPage);
    if (!page.ok()) return page.error();
    if (page->empty()) break;
    std::string out;
    for (const auto& e : *page) {
      bool delivered = e.id <= summary->delivered_up_to;
      // A delivered event keeps its stored late mark; for a pending one it is worked out as if it
      // were sent now.
      std::string line = journal::EventJSON(e, delivered ? e.late : journal::SentLate(e, now));
      // Drops the closing brace so that one more member fits: {"id":7} becomes
      // {"id":7,"delivered":true}. EventJSON must therefore end in that brace, without a newline.
      line.pop_back();
      out += line + (delivered ? ",\"delivered\":true}\n" : ",\"delivered\":false}\n");
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    after = page->back().id;
  }
  return summary;
}

}  // namespace

int JournalCommand() {
  journal::Settings settings = journal::CurrentSettings();
  auto store = journal::OpenJournal(settings.store, /*read_only=*/true);
  auto summary = store.ok() ? PrintEvents(**store) : store.error();
  if (!summary.ok()) {
    std::fprintf(stderr, "%s\n", summary.error().Message().c_str());
    helvox::log::Error().Err(summary.error()).Msg("can't show the journal");
    return 1;
  }
  // Stays the bare JSON word null when nothing is pending; a time brings its own quotes, as the
  // format below adds none.
  std::string oldest = "null";
  if (summary->oldest_pending) {
    auto t = *summary->oldest_pending;
    oldest = "\"" + journal::FormatTime(t, journal::LocalOffset(t)) + "\"";
  }
  std::string line = fmt::format(
      R"({{"journal":{},"capacity":{},"pending":{},"oldest_pending":{},"delivered_up_to":{}}})"
      "\n",
      helvox::QuoteJSON(summary->journal), settings.capacity, summary->pending, oldest,
      summary->delivered_up_to);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace tarsel::cmd
