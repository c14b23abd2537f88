/*
 * Tests PortRegistry, the process-wide registries that AnalogSensor and DigitalSensor expose as
 * registry_, and the devices that claim ports in them. A device claims its port on construction
 * and erases it on destruction. The registry keeps no per-port count, so a port is free after any
 * release. The fork test checks that the registries stay usable in children forked while other
 * threads change claims. The ButtonGroup tests check that a group releases every port it took,
 * even when construction fails part-way.
 */
#include <libtvo/hal/PortRegistry.h>
#include <libtvo/hal/analog/AnalogSensor.h>
#include <libtvo/hal/digital/ButtonGroup.h>
#include <libtvo/hal/digital/DigitalSensor.h>

#include <platform/mock/core/MockPlatform.h>

#include "../support/ForkProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

using libtvo::hal::PortRegistry;
using libtvo::hal::analog::AnalogSensor;
using libtvo::hal::digital::ButtonGroup;
using libtvo::hal::digital::DigitalSensor;
using platform::mock::core::MockPlatform;

// Erasing an unclaimed port is harmless, and an erased port can be claimed again.
TEST(PortRegistry, InsertReportsWhetherThePortWasFree) {
  PortRegistry registry;
  EXPECT_TRUE(registry.insert(3));
  EXPECT_FALSE(registry.insert(3));
  registry.erase(3);
  EXPECT_FALSE(registry.contains(3));
  registry.erase(3);
  EXPECT_TRUE(registry.insert(3));
}

// A second device on a claimed port still constructs, but releasing the first frees the port while
// the second is alive.
TEST(PortRegistry, EitherOfTwoDevicesOnAPortReleasesIt) {
  auto first = std::make_unique<AnalogSensor>(2);
  auto second = std::make_unique<AnalogSensor>(2);
  EXPECT_TRUE(AnalogSensor::registry_.contains(2));
  first.reset();
  EXPECT_FALSE(AnalogSensor::registry_.contains(2));
  second.reset();
  EXPECT_FALSE(AnalogSensor::registry_.contains(2));
}

// Each thread claims and releases ports of its own in the process-wide
// registries, and one of them builds and drops a registry (which joins and
// leaves the list the fork handlers walk; one thread only, so that the list's
// order stays the order of construction that the thread sanitizer sees); the
// parent must not deadlock and every child must claim and release ports.
TEST(PortRegistry, ForksWhileOtherThreadsClaimPortsLeaveEveryChildWorkingRegistries) {
  std::atomic<int> nextPort{0};
  const auto work = [&] {
    // thread_local gives each worker thread one distinct port, taken on its first call and reused
    // on every later one.
    thread_local const int port = nextPort.fetch_add(1);
    AnalogSensor::registry_.insert(port);
    DigitalSensor::registry_.insert(port);
    // Only the thread holding port 0 creates and destroys a registry.
    if (port == 0) {
      PortRegistry passing;
      passing.insert(port);
    }
    AnalogSensor::registry_.erase(port);
    DigitalSensor::registry_.erase(port);
  };
  const auto child = [] {
    constexpr int kChildPort = 15;
    PortRegistry own;
    // The && short-circuits, so if the child's own registry refuses the port, the shared
    // registries are not tried; returning 1 marks the child as failed.
    const bool claimed = own.insert(kChildPort) && AnalogSensor::registry_.insert(kChildPort) &&
                         DigitalSensor::registry_.insert(kChildPort);
    AnalogSensor::registry_.erase(kChildPort);
    DigitalSensor::registry_.erase(kChildPort);
    return claimed ? 0 : 1;
  };
  const std::vector<int> failed = tarvio::testing::forkWhileBusy(3, work, 100, child);
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, the first with " << failed.front();
}

TEST(AnalogSensor, ReadsTheStoredValueWithNoise) {
  AnalogSensor sensor(5);
  auto& platform = MockPlatform::instance();
  platform.setAnalogValue(5, 2000);
  // A stored 2000 reads back within 1000..1023, so reads stay at or below 1023, while a stored
  // zero reads exactly zero.
  EXPECT_GE(sensor.read(), 1000);
  EXPECT_LE(sensor.read(), 1023);
  platform.setAnalogValue(5, 0);
  EXPECT_EQ(sensor.read(), 0);
  platform.setAnalogValue(5, 512);
}

TEST(ButtonGroup, ReadsTrueWhenAnyPortIs) {
  auto& platform = MockPlatform::instance();
  const ButtonGroup group({2, 7, 9});
  EXPECT_FALSE(group.read());
  platform.setDigitalValue(7, true);
  EXPECT_TRUE(group.read());
  platform.setDigitalValue(7, false);
  platform.setDigitalValue(2, true);
  EXPECT_TRUE(group.read());
  platform.setDigitalValue(2, false);
  EXPECT_EQ(group.ports(), (std::vector<int>{2, 7, 9}));
}

TEST(ButtonGroup, EmptyListClaimsNothing) {
  // An empty port list is rejected with invalid_argument before anything is claimed.
  EXPECT_THROW(ButtonGroup({}), std::invalid_argument);
}

TEST(ButtonGroup, FailedMemberReleasesEveryPortClaimedBefore) {
  // Port 20 throws out_of_range after 1 and 4 were claimed, and those two must be released again.
  EXPECT_THROW(ButtonGroup({1, 4, 20}), std::out_of_range);
  EXPECT_FALSE(DigitalSensor::registry_.contains(1));
  EXPECT_FALSE(DigitalSensor::registry_.contains(4));
}

TEST(ButtonGroup, DestructionReleasesAllPorts) {
  { const ButtonGroup group({10, 11}); }
  EXPECT_FALSE(DigitalSensor::registry_.contains(10));
  EXPECT_FALSE(DigitalSensor::registry_.contains(11));
}

}  // namespace
