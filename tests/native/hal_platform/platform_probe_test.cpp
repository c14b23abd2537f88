/*
 * Exercises the hal platform probe against the mock platform. It covers a healthy probe, failures
 * forced per component through the mock's failure switches, the text summary, and the exception
 * and log that requireHealthy produces. It also checks forking while other threads toggle the
 * failure flags. Results are checked in the component order STM32 bridge, IMU, motors.
 */
#include <libtvo/hal/platform/Platform.h>

#include <mervak/logging.h>

#include "../support/ForkProbe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using libtvo::hal::platform::Component;
using libtvo::hal::platform::Platform;
using libtvo::hal::platform::ProbeFailedError;
using libtvo::hal::platform::ProbeOptions;
using libtvo::hal::platform::toString;

class PlatformProbeTest : public testing::Test {
 protected:
  // Forced failures outlive a single probe, so both ends reset them; otherwise a failure set by
  // one test would make the next test's healthy-probe checks fail.
  void SetUp() override { Platform::clearMockProbeFailures(); }
  void TearDown() override { Platform::clearMockProbeFailures(); }
};

TEST_F(PlatformProbeTest, HealthyMockReportsEveryComponentInOrder) {
  const auto result = Platform::probe();
  EXPECT_TRUE(result.ok);
  ASSERT_EQ(result.components.size(), 3u);
  EXPECT_EQ(result.components[0].component, Component::STM32_BRIDGE);
  EXPECT_EQ(result.components[1].component, Component::IMU);
  EXPECT_EQ(result.components[2].component, Component::MOTORS);
  for (const auto& status : result.components) {
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.detail, "mock: ok");
  }
  EXPECT_TRUE(result.failedComponents().empty());
  EXPECT_EQ(result.summary(),
            "Platform probe: OK\n"
            "  - stm32_bridge: ok (mock: ok)\n"
            "  - imu: ok (mock: ok)\n"
            "  - motors: ok (mock: ok)\n");

  // requireHealthy logs to stderr; capturing lets the test find the success line, which carries
  // the component count.
  testing::internal::CaptureStderr();
  Platform::requireHealthy();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[modules/libtvo-hal/src/Platform] [Platform] probe ok (3 components)"), std::string::npos)
      << log;
}

TEST_F(PlatformProbeTest, ForcedFailureFailsTheProbeOnlyWhenRequired) {
  Platform::setMockProbeFailure(Component::MOTORS, true);
  // With default options a motors failure is tolerated: the overall result stays ok while the
  // motors entry itself reports the failure.
  const auto lenient = Platform::probe();
  EXPECT_TRUE(lenient.ok);
  EXPECT_FALSE(lenient.components[2].ok);
  EXPECT_EQ(lenient.components[2].detail, "mock: forced failure");
  ASSERT_EQ(lenient.failedComponents().size(), 1u);
  EXPECT_EQ(lenient.failedComponents()[0].component, Component::MOTORS);

  // Only when require_motors is set does the same forced motors failure turn the overall result
  // false.
  ProbeOptions strict;
  strict.require_motors = true;
  EXPECT_FALSE(Platform::probe(strict).ok);
}

TEST_F(PlatformProbeTest, RequireHealthyThrowsTheSummaryOfTheFailedProbe) {
  Platform::setMockProbeFailure(Component::IMU, true);
  const std::string expected =
      "Platform probe: FAILED\n"
      "  - stm32_bridge: ok (mock: ok)\n"
      "  - imu: FAIL (mock: forced failure)\n"
      "  - motors: ok (mock: ok)\n";
  // Capture starts before the call so the failure log written by requireHealthy, which embeds the
  // full summary, can be checked afterwards.
  testing::internal::CaptureStderr();
  try {
    Platform::requireHealthy();
    // Reached only if requireHealthy returns normally, which the forced IMU failure should
    // prevent.
    ADD_FAILURE() << "no ProbeFailedError";
  } catch (const ProbeFailedError& error) {
    EXPECT_EQ(std::string(error.what()), expected);
    EXPECT_FALSE(error.result().ok);
    EXPECT_EQ(error.result().summary(), expected);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Platform] probe failed:\n" + expected), std::string::npos) << log;

  // Clearing in mid-test shows the failure is not latched: the next probe and requireHealthy
  // succeed again.
  Platform::clearMockProbeFailures();
  EXPECT_TRUE(Platform::probe().ok);
  EXPECT_NO_THROW(Platform::requireHealthy());
}

TEST_F(PlatformProbeTest, ProbeFailedErrorIsARuntimeError) {
  Platform::setMockProbeFailure(Component::STM32_BRIDGE, true);
  // Catching the standard base type shows that code which catches std::runtime_error also sees
  // probe failures.
  EXPECT_THROW(Platform::requireHealthy(), std::runtime_error);
}

TEST_F(PlatformProbeTest, UnknownComponentIsIgnoredAndNamedUnknown) {
  // A value outside the named components forces no real component to fail, and toString falls back
  // to "unknown" for it.
  Platform::setMockProbeFailure(static_cast<Component>(7), true);
  EXPECT_TRUE(Platform::probe().failedComponents().empty());
  EXPECT_STREQ(toString(static_cast<Component>(7)), "unknown");
  EXPECT_STREQ(toString(Component::IMU), "imu");
}

TEST_F(PlatformProbeTest, SummaryLeavesOutAnEmptyDetail) {
  // The result is built by hand because the mock probe gives a detail in every case shown; with an
  // empty detail the summary line drops the parenthesised part.
  libtvo::hal::platform::ProbeResult result;
  result.ok = false;
  result.components.push_back({Component::IMU, false, ""});
  EXPECT_EQ(result.summary(), "Platform probe: FAILED\n  - imu: FAIL\n");
}

// The mock has no chassis velocity loop, so the command reports false.
TEST(PlatformChassis, MockHasNoChassisVelocityLoop) { EXPECT_FALSE(Platform::commandChassisVelocity(0.1f, 0.0f, 0.0f)); }

// Other threads force and clear failures; the parent must not deadlock and
// every child must probe and force a failure of its own.
TEST_F(PlatformProbeTest, ForksWhileOtherThreadsForceFailuresLeaveEveryChildWorkingFlags) {
  // Runs in the parent's other threads while forks happen, so a fork can land while a thread is
  // inside the failure bookkeeping.
  const auto work = [] {
    Platform::setMockProbeFailure(Component::MOTORS, true);
    Platform::clearMockProbeFailures();
  };
  // Each child forces its own IMU failure and returns 1 when the probe still reports ok, meaning
  // the forced failure did not take effect in that child.
  const auto child = [] {
    Platform::setMockProbeFailure(Component::IMU, true);
    return Platform::probe().ok ? 1 : 0;
  };
  const std::vector<int> failed = tarvio::testing::forkWhileBusy(3, work, 100, child);
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, the first with " << failed.front();
}

}  // namespace
