/*
 * Checks how a serial is derived from a list of network interfaces: which addresses count as
 * physical, which interface is picked, and what is kept between calls. Most serial tests hand a
 * SerialNumber a FakeLister, script its list, error or hold, and compare what Get returns with the
 * fixed UUIDs from the shared helpers. The lister's call count then tells a kept answer from a new
 * listing. Two tests work differently: one swaps the process-wide lister behind getSerie, and one
 * lists the real interfaces of the machine.
 */
#include "pkg/client/serial.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/client/support.hpp"

namespace tarsel::client {
namespace {

using namespace std::chrono_literals;
using helvox::log::Level;
using test::ExampleInterfaces;
using test::FakeLister;
using test::kExampleSerial;
using test::kNoSerialUUID;
using test::ScopedLogCapture;

TEST(PhysicalInterface, VirtualPrefixesIgnoreLetterCase) {
  struct Case {
    const char* address;
    bool physical;
  };
  // The all-zero address is refused only as a whole: 00:00:00:00:01:00 shares its first four bytes
  // and is still physical. Text shorter than a listed prefix, such as 00:0c against 00:0c:29,
  // matches nothing and counts as physical. So does empty text, which means this check alone does
  // not screen out an interface without an address.
  const Case cases[] = {
      {"00:1a:2b:3c:4d:5e", true},
      {"00:0c:29:01:02:03", false},
      {"00:0C:29:01:02:03", false},
      {"08:00:27:aa:bb:cc", false},
      {"0a:00:27:00:00:01", false},
      {"00:00:00:00:00:00", false},
      {"00:00:00:00:01:00", true},
      {"7a:79:00:00:00:01", false},
      {"00:16:3e:12:34:56", false},
      {"00:50:56:aa:bb:cc", false},
      {"00:15:5d:00:00:01", false},
      {"00:1d:d8:00:00:01", false},
      {"", true},
      {"00:0c", true},
      {"b8:27:eb:01:02:03", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPhysicalInterface(c.address), c.physical) << c.address;
}

TEST(PhysicalInterface, AddressText) {
  const unsigned char mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(HardwareAddressText(mac, sizeof mac), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(HardwareAddressText(mac, 0), "");
}

TEST(SerialNumber, FirstBroadcastPhysicalInterfaceWins) {
  ScopedLogCapture log;
  SerialNumber serial(std::make_shared<FakeLister>(ExampleInterfaces()));
  auto got = serial.Get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, kExampleSerial);
  // Comparing the whole list fixes the order and number of Info messages. The capture has to be
  // installed before Get runs.
  EXPECT_EQ(log->Messages(Level::Info),
            (std::vector<std::string>{"Net MAC: 00:1a:2b:3c:4d:5e",
                                      std::string("UID: 00:1a:2b:3c:4d:5e => ") + kExampleSerial}));
}

TEST(SerialNumber, BroadcastFlagIsRequired) {
  auto list = ExampleInterfaces();
  list[2].broadcast = false;
  list.push_back({.name = "eth1", .broadcast = true, .hardware_address = "00:1a:2b:3c:4d:5e"});
  SerialNumber serial(std::make_shared<FakeLister>(list));
  EXPECT_EQ(*serial.Get(), kExampleSerial);
}

// Finding no usable interface is a successful answer, so it is kept like a real serial. The second
// Get must not list again, hence one call in total.
TEST(SerialNumber, NoQualifyingInterfaceKeepsNoSerialForGood) {
  ScopedLogCapture log;
  auto lister = std::make_shared<FakeLister>(
      std::vector<NetInterface>{{.name = "lo", .broadcast = false, .hardware_address = ""}});
  SerialNumber serial(lister);
  EXPECT_EQ(*serial.Get(), kNoSerialUUID);
  EXPECT_EQ(log->Messages(Level::Info),
            (std::vector<std::string>{std::string("UID: NO_SERIAL => ") + kNoSerialUUID}));

  lister->Set(ExampleInterfaces());  // a network card appears later
  EXPECT_EQ(*serial.Get(), kNoSerialUUID);
  EXPECT_EQ(lister->calls(), 1);
}

// Unlike the answer for no usable interface, an error is not kept: the next Get lists again and
// can succeed, which makes two calls.
TEST(SerialNumber, FailedListingKeepsNothing) {
  auto lister = std::make_shared<FakeLister>(helvox::Error::New("netlink says no"));
  SerialNumber serial(lister);
  auto first = serial.Get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "failed to get Net Interfaces: netlink says no");

  lister->Set(ExampleInterfaces());
  EXPECT_EQ(*serial.Get(), kExampleSerial);
  EXPECT_EQ(lister->calls(), 2);
}

TEST(SerialNumber, ListingIsBounded) {
  auto lister = std::make_shared<FakeLister>(ExampleInterfaces());
  lister->Hold();
  SerialNumber serial(lister, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto got = serial.Get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to get Net Interfaces: listing took longer than 100 ms");
  EXPECT_LT(took, 5s);  // far below the hold, which only Release ends

  // The timeout was not kept as the outcome, so once listing can finish, the same object still
  // yields the serial.
  lister->Release();
  EXPECT_EQ(*serial.Get(), kExampleSerial);
}

TEST(SerialNumber, ConcurrentCallersShareOneDerivation) {
  auto lister = std::make_shared<FakeLister>(ExampleInterfaces());
  lister->Hold();
  SerialNumber serial(lister);
  // Sized before the threads start, because each one holds a reference to its own element and
  // growth would invalidate it.
  std::vector<std::string> results(8);
  std::vector<std::thread> callers;
  for (auto& r : results) {
    callers.emplace_back([&serial, &r] {
      auto got = serial.Get();
      r = got.ok() ? *got : got.error().Message();
    });
  }
  std::this_thread::sleep_for(50ms);  // let them pile up behind the first
  lister->Release();
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, kExampleSerial);
  EXPECT_EQ(lister->calls(), 1);
}

TEST(SerialNumber, ProcessWideSourceCanBeReplaced) {
  SetInterfaceLister(std::make_shared<FakeLister>(ExampleInterfaces()));
  EXPECT_EQ(*getSerie(), kExampleSerial);
  // Replacing the lister must also drop the serial already derived, or this second call would
  // still return the first UUID.
  SetInterfaceLister(std::make_shared<FakeLister>(std::vector<NetInterface>{}));
  EXPECT_EQ(*getSerie(), kNoSerialUUID);
  // The lister outlives the test, so the system one is put back for whatever runs next in this
  // process.
  SetInterfaceLister(std::make_shared<SystemInterfaceLister>());
}

TEST(SystemInterfaces, ListsLoopbackWithoutBroadcast) {
  auto list = SystemInterfaceLister().List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // Empty, or two lower-case hexadecimal digits a byte, separated by colons.
  auto address_text = [](const std::string& a) {
    if (a.empty()) return true;
    // A text of n bytes has 3n - 1 characters: six bytes give 17, and 17 % 3 is 2. Colons then sit
    // at indexes 2, 5, 8 and so on.
    if (a.size() % 3 != 2) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      bool hex = (a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f');
      if (i % 3 == 2 ? a[i] != ':' : !hex) return false;
    }
    return true;
  };
  bool loopback = false;
  for (const auto& itf : *list) {
    EXPECT_TRUE(address_text(itf.hardware_address)) << itf.hardware_address;
    if (itf.name == "lo") {
      loopback = true;
      EXPECT_FALSE(itf.broadcast);
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tarsel::client
