// The door path when the events service's name server is silent: the access
// request ends within the connect limit with "can't request access", nothing
// is released, and the next scan is served as usual.
#include "tests/controller/fixture.hpp"
#include "tests/support/name_lookup.hpp"

namespace tarsel::controller {
namespace {

class SilentNameServer : public ControllerTest {};

TEST_F(SilentNameServer, AccessRequestEndsAtTheConnectLimitAndTheNextScanWorks) {
  StartWithBothReaders();
  testsupport::ScopedNameAnswers names;
  names.Set("events.lookup.test", {.addresses = {"127.0.0.1"}, .delay = 60s});
  client::Settings settings =
      ServiceSettings("https://events.lookup.test:" + std::to_string(server_->port()));
  ASSERT_FALSE(client::Configure(settings));

  Scan(kEntryPort, "HOLDER-8");
  auto scanned = Clock::now();
  ASSERT_TRUE(WaitForLog("can't request access"));
  EXPECT_LT(Clock::now() - scanned, settings.timeouts.connect + 3s);
  auto error = log_->WithMessage("can't request access")[0].Get("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("resolve: timed out"), std::string::npos) << *error;
  EXPECT_TRUE(AccessRequests().empty());
  EXPECT_TRUE(Pulses(kEntryRelease).empty());

  ASSERT_FALSE(client::Configure(ServiceSettings(server_->url())));
  Scan(kEntryPort, "HOLDER-9", 2);
  ASSERT_TRUE(WaitForAccessRequests(1));
  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(ExpectNear(release[0].Length(), ShortTiming().release_window), "");
}

}  // namespace
}  // namespace tarsel::controller
