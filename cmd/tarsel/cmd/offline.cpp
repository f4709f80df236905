// `tarsel offline`: the journal of offline decisions as JSON lines, then one
// line with the size of what the store keeps.
#include "pkg/offline/offline.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/access/access.hpp"

namespace tarsel::cmd {
namespace {

// QuoteJSON supplies the quotes around each string, so those placeholders have none, and the
// doubled braces are fmt's escape for literal ones. A side of 2 is written as "exit", any other
// value as "entry".
std::string JournalLine(const offline::JournalEntry& e) {
  return fmt::format(R"({{"id":{},"time":{},"door":{},"holder":{},"granted":{},"reason":{}}})",
                     e.id, helvox::QuoteJSON(access::FormatTime(access::Local(e.at))),
                     helvox::QuoteJSON(e.side == 2 ? "exit" : "entry"), helvox::QuoteJSON(e.holder),
                     e.granted ? "true" : "false", helvox::QuoteJSON(e.reason));
}

}  // namespace

int OfflineCommand() {
  offline::Settings settings = offline::CurrentSettings();
  auto store = offline::OpenStore(settings.store, /*read_only=*/true);
  // An error from opening the store is passed on into journal and then into size, so the single
  // check of size below covers all three steps. The store is dereferenced only on the branches
  // where the step before it succeeded.
  helvox::Result<std::vector<offline::JournalEntry>> journal =
      store.ok() ? (*store)->Journal() : store.error();
  helvox::Result<offline::Size> size = journal.ok() ? (*store)->Measure() : journal.error();
  if (!size.ok()) {
    std::fprintf(stderr, "%s\n", size.error().Message().c_str());
    helvox::log::Error().Err(size.error()).Msg("can't show the offline journal");
    return 1;
  }
  std::string out;
  // An empty journal adds nothing here, and the output is then the size line alone.
  for (const auto& e : *journal) out += JournalLine(e) + "\n";
  out += fmt::format(R"({{"policy":{},"grants":{},"journal":{},"bytes":{}}})",
                     helvox::QuoteJSON(offline::PolicyName(settings.policy)), size->grants,
                     size->journal, size->bytes) +
         "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace tarsel::cmd
