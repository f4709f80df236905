/*
 * Tests how plug-ins are registered by name, how a manager looks them up and initialises them, and
 * how the shared tables of device managers and extractors treat a name given twice. Fake plug-ins
 * with a preset outcome replace real drivers, and a recorder catches what the manager logs. Tests
 * with their own table are independent of each other. The others work on tables that last as long
 * as the process, so what they add stays there, and the suprema test needs a plug-in that nobody
 * has initialised yet.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "helvox/pkg/biometrics/extractor/extractor.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/devices/scanners/suprema/suprema.hpp"
#include "helvox/pkg/plugins/plugin.hpp"
#include "helvox/pkg/sdk/library.hpp"
#include "tests/support/log_recorder.hpp"

namespace helvox::plugins {
namespace {

using tarsel::testsupport::ScopedLogRecorder;

// Init counts its calls and then returns either the error given at construction or a shared int as
// the service. Only a successful Init changes the status and Exit changes nothing, so the counter
// and the record together show what the manager did.
class FakePlugin : public Plugin {
 public:
  explicit FakePlugin(std::string name, Error init_error = {})
      : init_error_(std::move(init_error)) {
    details_.name = std::move(name);
    details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  }
  model::Plugin& Details() override { return details_; }
  Error Exit() override { return {}; }
  Result<Service> Init() override {
    ++init_calls;
    // A default Error tests false, so a plug-in built without one initialises successfully.
    if (init_error_) return init_error_;
    details_.status = model::PLUGIN_STATUS_OK;
    return Service(service);
  }

  int init_calls = 0;
  std::shared_ptr<int> service = std::make_shared<int>(7);

 private:
  Error init_error_;
  model::Plugin details_;
};

TEST(PluginRegistry, FirstRegistrationOfANameStays) {
  PluginTable table;
  FakePlugin first("x"), second("x");
  EXPECT_TRUE(Register(table, "x", first));
  EXPECT_FALSE(Register(table, "x", second));
  ASSERT_EQ(table.size(), 1u);
  // The table keeps the plug-in's address and not a copy, so a plug-in has to outlive every table
  // that holds it.
  EXPECT_EQ(table.at("x"), &first);
}

TEST(PluginRegistry, ProcessRegistryKeepsTheRegisteredSuprema) {
  FakePlugin impostor("suprema");
  // Without a table argument the process-wide registry is used. The name must already be taken: a
  // registration that went through would leave a pointer to this local object behind.
  EXPECT_FALSE(Register("suprema", impostor));
  ASSERT_TRUE(Registry().contains("suprema"));
  EXPECT_EQ(Registry().at("suprema"), &devices::scanners::suprema::New());
}

class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager was built while the table was still empty. It sees these entries because it
    // refers to the table and does not copy it.
    for (auto* p : {&good, &failing, &other}) Register(table, p->Details().name, *p);
  }
  // The order of these members matters. They are destroyed in reverse, so the manager goes before
  // the table it refers to, and the table before the plug-ins it points at.
  FakePlugin good{"good"};
  FakePlugin failing{"dp", Errorf("could not initialize sdk: %w", Error::New("-2: sdk down"))};
  FakePlugin other{"other"};
  PluginTable table;
  Manager manager{table};
};

TEST_F(PluginManagerTest, CountPluginsAndLookup) {
  EXPECT_EQ(manager.Count(), 3);
  EXPECT_EQ(&manager.Plugins(), &table);
  auto found = manager.Plugin("good");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, &good);
  auto missing = manager.Plugin("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no plugin for nope");
}

TEST_F(PluginManagerTest, DetailsAreTheLiveRecords) {
  auto details = manager.Details();
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details.at("good"), &good.Details());
  good.Details().message = "changed";
  EXPECT_EQ(details.at("good")->message, "changed");
}

TEST_F(PluginManagerTest, InitLogsAFailureAndGoesOn) {
  ScopedLogRecorder log(log::Level::Debug);
  // One failing plug-in does not make the whole Init fail; the failure shows only in the log and
  // in that plug-in's unchanged status.
  EXPECT_TRUE(manager.Init().ok());
  EXPECT_EQ(good.init_calls, 1);
  EXPECT_EQ(failing.init_calls, 1);
  EXPECT_EQ(other.init_calls, 1);
  EXPECT_EQ(good.Details().status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(other.Details().status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(failing.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);

  auto errors = log->AtLevel(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Each layer puts its context in front: the manager names the plug-in, the plug-in names the
  // step, and the SDK's own text comes last.
  EXPECT_EQ(errors[0].Get("error"),
            "could not initialize dp: could not initialize sdk: -2: sdk down");
  EXPECT_EQ(errors[0].message, "");
  // The recorder takes entries from Debug up, so a total of one also means that the two successful
  // plug-ins logged nothing.
  EXPECT_EQ(log->Entries().size(), 1u);
}

// A vendor library that is simply not installed: one info entry naming it,
// no error entry.
TEST(PluginManager, InitTellsANotInstalledLibraryAtInfo) {
  // This detail inside the error decides the log level. It has to be found through the "could not
  // initialize sdk" wrapper, and its file name, not the error text, supplies the library named in
  // the entry.
  auto detail = std::make_shared<sdk::NotInstalled>();
  detail->file_name = "libdpfpdd.so.3";
  FakePlugin absent{"dp", Errorf("could not initialize sdk: %w",
                                 Error::WithDetail("cannot load libdpfpdd.so.3: …", detail))};
  PluginTable table;
  Register(table, "dp", absent);
  ScopedLogRecorder log(log::Level::Debug);
  EXPECT_TRUE(Manager(table).Init().ok());
  EXPECT_TRUE(log->AtLevel(log::Level::Error).empty());
  auto infos = log->AtLevel(log::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message,
            "plug-in dp not started: vendor library libdpfpdd.so.3 not installed");
  EXPECT_EQ(infos[0].Get("library"), "libdpfpdd.so.3");
  EXPECT_EQ(log->Entries().size(), 1u);
}

TEST(PluginManager, NewIsOneObjectOverTheRegistry) {
  // Sized before the threads start, so the references to its elements stay valid and each thread
  // writes only its own slot. Had New() built more than one object in the race, the set below
  // would hold more than one address.
  std::vector<Manager*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &New(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Manager*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(&New().Plugins(), &Registry());
  EXPECT_EQ(New().Count(), static_cast<int>(Registry().size()));
}

// Has no devices and reports no errors; the test below only cares which object it is.
class NullManager : public devices::Manager {
 public:
  int Count() override { return 0; }
  Result<devices::DeviceList> Devices() override { return devices::DeviceList{}; }
};

TEST(ServiceTables, FirstManagerOfANameStays) {
  auto first = std::make_shared<NullManager>();
  EXPECT_TRUE(devices::AddManager("test-driver", first));
  // The refused manager is dropped and the first one stays in the shared table after the test, so
  // another test needs a name of its own.
  EXPECT_FALSE(devices::AddManager("test-driver", std::make_shared<NullManager>()));
  EXPECT_EQ(devices::Managers().at("test-driver"), first);
}

// Gives every call an empty or false result without an error, since only its identity in the table
// is tested.
class NullExtractor : public biometrics::extractor::Extractor {
 public:
  Result<bool> EnrollAdd(const model::Data&, const model::Credentials*) override { return false; }
  Error EnrollCreate() override { return {}; }
  Error EnrollStart() override { return {}; }
  Result<model::Scanning> EnrollState() override { return model::Scanning{}; }
  Error EnrollStop() override { return {}; }
  Result<model::Credentials> Extract(const model::Image&) override { return model::Credentials{}; }
};

TEST(ServiceTables, FirstExtractorOfANameStays) {
  namespace ex = biometrics::extractor;
  auto first = std::make_shared<NullExtractor>();
  EXPECT_TRUE(ex::AddExtractor("test-extractor", first));
  EXPECT_FALSE(ex::AddExtractor("test-extractor", std::make_shared<NullExtractor>()));
  EXPECT_EQ(ex::Extractors().at("test-extractor"), first);
}

TEST(SupremaPlugin, LifeCycleOfItsRecord) {
  namespace suprema = devices::scanners::suprema;
  auto registered = New().Plugin("suprema");
  ASSERT_TRUE(registered.ok());
  Plugin* plugin = *registered;
  EXPECT_EQ(plugin, &suprema::New());
  // Held by reference, so the comparisons below see each change that Init and Exit make without
  // fetching the record again.
  model::Plugin& record = plugin->Details();
  EXPECT_EQ(&record, &suprema::New().Details());  // live, not a copy

  model::Plugin created{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_NOT_INITIALIZED, "suprema",
                        "not initialized", ""};
  EXPECT_EQ(record, created);

  model::Plugin incompatible{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_INCOMPATIBLE,
                             "suprema", "not compatible for this platform", "0.0.0"};
  // An unsupported platform is not an error: Init succeeds with an empty service and only the
  // record tells. The second round shows that repeating it changes nothing, and no manager turns
  // up in the table either.
  for (int i = 0; i < 2; ++i) {
    auto service = plugin->Init();
    ASSERT_TRUE(service.ok());
    EXPECT_FALSE(service->has_value());
    EXPECT_EQ(record, incompatible);
  }
  EXPECT_FALSE(devices::Managers().contains("suprema"));

  EXPECT_TRUE(plugin->Exit().ok());
  // Exit resets only the status and message; the version "0.0.0" set by Init stays.
  model::Plugin exited = incompatible;
  exited.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  exited.message = "not initialized";
  EXPECT_EQ(record, exited);
  // Still initialised: Init does nothing more and the record keeps saying so.
  EXPECT_TRUE(plugin->Init().ok());
  EXPECT_EQ(record, exited);
}

}  // namespace
}  // namespace helvox::plugins
