// The recorder: a code sealed for the site's certificate opens with the real
// `openssl cms -decrypt` and never reaches the database in clear; a journal
// at 90 % says so once per crossing; a full one drops the oldest pending
// events and says how many.
#include "pkg/journal/recorder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkg/health/health.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell.hpp"

namespace tarsel::journal {
namespace {

using testsupport::Ran;
using testsupport::Shell;

// The site's key and certificate, made with the openssl program.
std::string MakeSiteCertificate(const testsupport::ScratchDir& dir, int bits) {
  // The key size is a parameter so that one helper makes both a usable certificate (2048) and one
  // that is too small (1024). With -nodes the private key stays unencrypted, so the later
  // decryption runs without asking for a passphrase.
  auto made =
      Shell("cd " + dir.path() + " && openssl req -x509 -newkey rsa:" + std::to_string(bits) +
            " -nodes -keyout site.key -out site.pem -days 2 -subj /CN=events-service");
  EXPECT_EQ(made.status, 0) << made.out;
  return dir.Path("site.pem");
}

// Plain text search, not a JSON parse: it finds "name":" and returns what stands before the next
// quote. Escapes are not undone, which is enough for base64, where neither quotes nor backslashes
// occur. A missing member gives an empty string.
std::string MemberText(const std::string& members, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  auto at = members.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return members.substr(at, members.find('"', at) - at);
}

TEST(Seal, TheSealedCodeOpensWithOpensslAndTheFilesHoldNoCode) {
  testsupport::ScratchDir dir;
  auto sealer = Sealer::Load(MakeSiteCertificate(dir, 2048));
  ASSERT_TRUE(sealer.ok()) << sealer.error().Message();
  auto store = OpenJournal("sqlite:" + dir.Path("journal.db"));
  ASSERT_TRUE(store.ok());
  const std::string code = "QR-7f3a-SECRET-4455";
  {
    // The same code is recorded three times, so that two sealed forms of one plaintext can be
    // compared below.
    Recorder recorder({.store = *store, .sealer = *sealer});
    for (int i = 0; i < 3; ++i) {
      recorder.Record({"offline_decision",
                       "entry",
                       {{"granted", true}, {"reason", ""}, {"holder", "5bdc0e1f2a3b4c5d"}},
                       {},
                       code});
    }
    Recorder without({.store = *store});
    without.Record({"offline_decision", "exit", {{"granted", false}}, {}, code});
  }
  auto kept = (*store)->After(0, 10);
  // Entries 0 to 2 come from the sealing recorder, entry 3 from the one without a sealer.
  ASSERT_EQ(kept->size(), 4u);
  std::string sealed = MemberText((*kept)[0].members, "sealedCode");
  ASSERT_FALSE(sealed.empty()) << (*kept)[0].members;
  EXPECT_NE(sealed, MemberText((*kept)[1].members, "sealedCode")) << "a new content key each time";
  EXPECT_EQ((*kept)[3].members, "\"granted\":false") << "without a certificate: no code at all";

  std::ofstream(dir.Path("sealed.b64")) << sealed << "\n";
  // The steps are joined with &&, so a failure in one shows in the status. The decrypted content
  // is printed first and the dump of the CMS structure after it, both into the same output; -A
  // reads the base64 as one long line.
  auto opened = Shell("cd " + dir.path() +
                      " && openssl base64 -d -A -in sealed.b64 -out sealed.der"
                      " && openssl cms -decrypt -inform DER -in sealed.der -inkey site.key"
                      " -recip site.pem && openssl cms -cmsout -print -inform DER -in sealed.der");
  ASSERT_EQ(opened.status, 0) << opened.out;
  // A reverse search from position 0 can match only at the very start, so this is a prefix test:
  // the structure dump follows the code.
  EXPECT_EQ(opened.out.rfind(code, 0), 0u) << opened.out;
  EXPECT_NE(opened.out.find("rsaesOaep"), std::string::npos) << opened.out;
  EXPECT_NE(opened.out.find("aes-256-cbc"), std::string::npos) << opened.out;

  // Gives up the test's reference before the raw files are read; the recorders ended with their
  // block. The name prefix below also takes in SQLite's side files, should they still exist.
  store->reset();
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (!f.path().filename().string().starts_with("journal.db")) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << f.path();
  }
}

TEST(Seal, ACertificateThatCannotSealIsRefused) {
  testsupport::ScratchDir dir;
  auto small = Sealer::Load(MakeSiteCertificate(dir, 1024));
  ASSERT_FALSE(small.ok());
  // The text must name the minimum size, which tells this refusal apart from a file that could not
  // be read or parsed.
  EXPECT_NE(small.error().Message().find("at least 2048"), std::string::npos)
      << small.error().Message();
  dir.Write("junk.pem", "not a certificate");
  EXPECT_FALSE(Sealer::Load(dir.Path("junk.pem")).ok());
  EXPECT_FALSE(Sealer::Load(dir.Path("missing.pem")).ok());
}

TEST(Capacity, NinetyPercentIsReportedOncePerCrossingAndAFullJournalDropsTheOldest) {
  // The health counters are shared by the whole process. Without the reset, drops counted by an
  // earlier test would end the loop on journal.dropped below at once.
  health::ResetForTest();
  auto store = NewMemoryJournal();
  Recorder recorder({.store = store, .capacity = 100});
  auto count = [&](const std::string& type) {
    auto kept = store->After(0, 1000);
    return std::count_if(kept->begin(), kept->end(),
                         [&](const Entry& e) { return e.type == type; });
  };
  // With a capacity of 100 the limit is 90 pending: 89 events stay quiet, the 90th crosses it and
  // the note is stored as the 91st.
  for (int i = 0; i < 89; ++i) recorder.Record({"t", "", {}});
  EXPECT_EQ(count("journal_nearly_full"), 0);
  EXPECT_EQ(health::Get().JournalState(), "ok");
  recorder.Record({"t", "", {}});
  EXPECT_EQ(count("journal_nearly_full"), 1);
  EXPECT_EQ(health::Get().JournalState(), "nearly full");
  for (int i = 0; i < 5; ++i) recorder.Record({"t", "", {}});
  EXPECT_EQ(count("journal_nearly_full"), 1) << "once per crossing";
  // Delivered: below 90 % again, then a second crossing.
  ASSERT_FALSE(store->Confirm(50));
  // Confirm changes only the store; the recorder learns of the delivery here, and the health state
  // checked next follows. Of 96 events 46 are still pending, well below the limit.
  recorder.Delivered(50);
  EXPECT_EQ(health::Get().JournalState(), "ok");
  while (store->Summarize()->pending < 90) recorder.Record({"t", "", {}});
  EXPECT_EQ(count("journal_nearly_full"), 2);
  // Full with nothing delivered left: the oldest pending go, a note follows.
  while (health::Get().journal.dropped == 0) recorder.Record({"t", "", {}});
  auto kept = store->After(0, 1000);
  // The second note leaves 91 pending. Nine more fill the journal, and the next event, 151, pushes
  // out two to make room for itself and its note, 152, so ids 53 to 152 remain.
  EXPECT_EQ(kept->size(), 100u);
  EXPECT_EQ(kept->back().type, "events_dropped");
  EXPECT_EQ(kept->back().members, "\"count\":2");
  EXPECT_EQ(kept->front().id, kept->back().id - 99) << "one run of ids";
  auto report = health::Get().journal;
  // The note counts as a recorded event of its own type, and it is pending like the others.
  EXPECT_EQ(report.recorded["events_dropped"], 1u);
  EXPECT_EQ(report.delivered, 50u);
  EXPECT_EQ(report.pending, 100);
}

}  // namespace
}  // namespace tarsel::journal
