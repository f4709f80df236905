/*
 * Pins down how Refresh merges the known devices with a fresh enumeration, matching them by ID.
 * Known objects keep their identity and order, new ones go to the end, and missing ones are
 * dropped. Only an enumeration that finds nothing closes devices. Each fake device writes its ID
 * to the fixture's log on Close, so the log shows both which devices were closed and in what
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helvox/pkg/devices/device.hpp"

namespace helvox::devices {
namespace {

// A device that only has an ID and records its Close calls in a shared log.
class FakeDevice : public Device {
 public:
  FakeDevice(std::string id, std::vector<std::string>* closed)
      : id_(std::move(id)), closed_(closed) {}

  Error Cancel() override { return {}; }
  Result<model::Capabilities> Capabilities() override { return model::Capabilities{}; }
  Result<std::vector<model::Image>> Capture() override { return ErrNotImplemented; }
  Error Close() override {
    // Logged before the error is returned, so a test that expects a, b and c also proves that a
    // failing Close does not stop the ones after it.
    closed_->push_back(id_);
    return Error::New("close fails, and is ignored");
  }
  Result<model::Description> Description() override { return model::Description{}; }
  Result<model::Fingerprint> GetTemplate() override { return ErrNotSupported; }
  std::string ID() override { return id_; }
  Error LedConfig() override { return ErrNotImplemented; }
  Error LedControl() override { return ErrNotImplemented; }
  Error Open() override { return {}; }
  Error Reset() override { return ErrNotImplemented; }
  Error StartStream() override { return ErrNotImplemented; }
  Result<model::State> State() override { return model::STATE_READY; }
  Error StopStream() override { return ErrNotImplemented; }
  Error StreamImage() override { return ErrNotImplemented; }

 private:
  std::string id_;
  // Not owned: it points into the fixture, which must outlive the device.
  std::vector<std::string>* closed_;
};

class RefreshTest : public ::testing::Test {
 protected:
  // Two calls with one ID give two objects. Lists compare by pointer, so the tests can tell a kept
  // object from a new one for the same hardware.
  DevicePtr Make(const std::string& id) { return std::make_shared<FakeDevice>(id, &closed); }
  std::vector<std::string> closed;
};

TEST_F(RefreshTest, NothingFoundClosesEveryDeviceInOrderAndEmptiesTheList) {
  DeviceList current = {Make("a"), Make("b"), Make("c")};
  EXPECT_TRUE(Refresh(current, {}).empty());
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RefreshTest, SameHardwareKeepsTheKnownObjectsInOrderAndClosesNothing) {
  DeviceList current = {Make("a"), Make("b")};
  DeviceList result = Refresh(current, {Make("b"), Make("a")});
  EXPECT_EQ(result, current);  // the same objects, the old order
  result = Refresh(result, {Make("a"), Make("b")});
  EXPECT_EQ(result, current);
  EXPECT_TRUE(closed.empty());
}

TEST_F(RefreshTest, NewDevicesAreAppendedInEnumerationOrder) {
  DeviceList current = {Make("b")};
  DevicePtr c = Make("c");
  DevicePtr a = Make("a");
  // Found as c, b, a, the result is b, c, a: the known device stays in front and the new ones
  // follow as found, not sorted.
  DeviceList result = Refresh(current, {c, current[0], a});
  EXPECT_EQ(result, (DeviceList{current[0], c, a}));
}

TEST_F(RefreshTest, VanishedDevicesAreDroppedWithoutClose) {
  DeviceList current = {Make("a"), Make("b")};
  // As something was still found, "a" is just left out; closing is reserved for the empty
  // enumeration.
  DeviceList result = Refresh(current, {Make("b")});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], current[1]);
  EXPECT_TRUE(closed.empty());
}

TEST_F(RefreshTest, DuplicateIDsInOneEnumerationYieldTheFirst) {
  DevicePtr first = Make("x");
  // Nothing is known beforehand, so duplicates must also be checked against devices added during
  // the same call: four found give two.
  DeviceList result = Refresh({}, {first, Make("x"), Make("y"), Make("y")});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], first);
  EXPECT_EQ(result[1]->ID(), "y");
}

TEST_F(RefreshTest, EmptyCurrentTakesTheFoundList) {
  DeviceList found = {Make("a"), Make("b")};
  EXPECT_EQ(Refresh({}, found), found);
  EXPECT_TRUE(Refresh({}, {}).empty());
  EXPECT_TRUE(closed.empty());
}

TEST(SharedErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrNotSupported.Message(), "not supported");
  EXPECT_EQ(ErrNotImplemented.Message(), "not implemented");
  EXPECT_FALSE(ErrNotSupported == ErrNotImplemented);
  // Is looks through the wrapper, so added context does not hide which shared error it was.
  EXPECT_TRUE(Is(Errorf("stream: %w", ErrNotImplemented), ErrNotImplemented));
}

}  // namespace
}  // namespace helvox::devices
