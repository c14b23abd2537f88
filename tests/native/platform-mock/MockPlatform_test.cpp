/*
 * Tests the mock hardware platform, a process-wide singleton. It stores analog, digital, IMU and
 * motor values, runs a simple motor model when no world is attached, and routes motor commands and
 * reads through a SimWorld when one is. A state lock and a simulator lock guard it, and reads may
 * auto-tick the world by the time that has passed on a replaceable clock, capped per step. Every
 * test shares the one instance, so SetUp and TearDown restore the defaults. Tests that need a
 * first construction or a process exit run in death-test children, a spawned program or the fork
 * probes.
 */
#include <platform/mock/core/MockPlatform.h>
#include <platform/mock/core/heartbeat_publish.h>

#include <mervak/logging.h>

#include "../support/ForkProbe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;
using platform::mock::core::motorCommandFromSignedPercent;
using libtvo::sim::Pose2D;
using libtvo::sim::SimWorld;

constexpr float kPi = 3.1415927F;
// Six standard deviations means the noise has a standard deviation of 0.01.
constexpr float kNoiseBound = 0.06F;  // six standard deviations of the platform noise

// Wheel speed after one step of dt from rest at full command (default motor map).
float fullCommandWheelSpeed(float dt) { return 30.0F * (1.0F - std::exp(-dt / 0.1F)); }

// Every test starts from the documented defaults; the platform is one per process.
class MockPlatformTest : public ::testing::Test {
 protected:
  // Brings back the values the tests count on. Analog reads 512, digital inputs are low, motors
  // are off, and the IMU reads gravity on z with a magnetic field of 1 on z. The auto-tick cap
  // goes back to kDefaultAutoTickMaxStep.
  void SetUp() override {
    platform.detachSim();
    platform.setClockSource({});
    platform.setAutoTickEnabled(false);
    platform.setAutoTickMaxStep(MockPlatform::kDefaultAutoTickMaxStep);
    for (std::uint8_t port = 0; port < MockPlatform::kAnalogPorts; ++port) {
      platform.setAnalogValue(port, 512);
    }
    for (std::uint8_t port = 0; port < MockPlatform::kDigitalPorts; ++port) {
      platform.setDigitalValue(port, false);
    }
    for (std::uint8_t port = 0; port < MockPlatform::kMotorPorts; ++port) {
      platform.setMotor(port, MotorDir::OFF, 0);
    }
    platform.setIMUValues(0, 0, 0, 0, 0, 9.81F, 0, 0, 1);
  }

  void TearDown() override {
    platform.detachSim();
    platform.setClockSource({});
    platform.setAutoTickEnabled(false);
  }

  // The default world starts at the origin unless a test passes a start pose.
  void attachDefaultWorld(const Pose2D& start = {}) {
    platform.configureSim(libtvo::sim::RobotConfig{}, libtvo::sim::SimMotorMap{}, libtvo::map::WorldMap{}, start);
  }

  // The trace starts with one entry once a world is attached and gains one per tick, so its length
  // counts ticks.
  std::size_t traceLength() {
    std::size_t length = 0;
    platform.withSim([&](SimWorld& world) { length = world.trace().size(); });
    return length;
  }

  float leftWheelSpeed() {
    float speed = 0.0F;
    platform.withSim([&](SimWorld& world) { speed = world.wheelOmegaLeft(); });
    return speed;
  }

  // A clock that only moves when the test says so.
  void installManualClock() {
    // The lambda keeps its own copy of the shared pointer, so it stays valid however long the
    // platform holds it. The test moves time by writing to *clockNow, which starts at 100.0.
    platform.setClockSource([now = clockNow] { return *now; });
  }

  MockPlatform& platform = MockPlatform::instance();
  std::shared_ptr<double> clockNow = std::make_shared<double>(100.0);
};

// ---------------------------------------------------------------- devices

TEST_F(MockPlatformTest, InstanceIsOneObject) { EXPECT_EQ(&MockPlatform::instance(), &platform); }

struct AnalogCase {
  std::uint16_t stored;
  std::uint16_t low;
  std::uint16_t high;
};

class AnalogValueTest : public MockPlatformTest, public ::testing::WithParamInterface<AnalogCase> {};

TEST_P(AnalogValueTest, ReadsStoredValueWithClampedNoise) {
  const auto [stored, low, high] = GetParam();
  platform.setAnalogValue(2, stored);
  // 200 samples give the noise many chances to leave the bounds.
  for (int i = 0; i < 200; ++i) {
    const auto reading = platform.getAnalog(2);
    ASSERT_GE(reading, low);
    ASSERT_LE(reading, high);
  }
}

// A stored 512 reads 511 or 512, so the noise only ever lowers a value by one. 2000 is clamped to
// the top of 1023, and 0 never goes below zero.
INSTANTIATE_TEST_SUITE_P(Values, AnalogValueTest,
                         ::testing::Values(AnalogCase{512, 511, 512}, AnalogCase{2000, 1022, 1023},
                                           AnalogCase{1023, 1022, 1023}, AnalogCase{0, 0, 0},
                                           AnalogCase{100, 99, 100}));

TEST_F(MockPlatformTest, AnalogPortsBeyondFiveAreIgnored) {
  // Port 6 is out of range: the write is ignored and the read gives 0. Port 5 is the last valid
  // port and still reads about 512.
  platform.setAnalogValue(6, 100);
  EXPECT_EQ(platform.getAnalog(6), 0);
  EXPECT_EQ(platform.getAnalog(255), 0);
  EXPECT_GE(platform.getAnalog(5), 511);
}

TEST_F(MockPlatformTest, DigitalValuesSetAndClearSingleBits) {
  // Each port is one bit of the raw 16-bit word: port 3 gives 8 and port 15 gives 0x8000. Port 16
  // has no bit, so it is neither stored nor read.
  platform.setDigitalValue(3, true);
  EXPECT_EQ(platform.getDigitalRaw(), 8);
  EXPECT_TRUE(platform.getDigital(3));
  EXPECT_FALSE(platform.getDigital(2));
  platform.setDigitalValue(15, true);
  EXPECT_EQ(platform.getDigitalRaw(), 0x8008);
  platform.setDigitalValue(3, false);
  EXPECT_EQ(platform.getDigitalRaw(), 0x8000);
  platform.setDigitalValue(16, true);
  EXPECT_EQ(platform.getDigitalRaw(), 0x8000);
  EXPECT_FALSE(platform.getDigital(16));
}

TEST_F(MockPlatformTest, ImuValuesAreReadBackWithNoise) {
  // Values go in gyro, accel, mag order, each on x, y, z, and come back within the noise bound.
  platform.setIMUValues(1, 2, 3, 4, 5, 6, 7, 8, 9);
  const float readings[] = {platform.getGyroX(),  platform.getGyroY(),  platform.getGyroZ(),
                            platform.getAccelX(), platform.getAccelY(), platform.getAccelZ(),
                            platform.getMagX(),   platform.getMagY(),   platform.getMagZ()};
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(readings[i], static_cast<float>(i + 1), kNoiseBound) << "value " << i;
  }
}

TEST_F(MockPlatformTest, ImuDefaultsAreGravityAndNorth) {
  EXPECT_NEAR(platform.getAccelZ(), 9.81F, kNoiseBound);
  EXPECT_NEAR(platform.getMagZ(), 1.0F, kNoiseBound);
  EXPECT_NEAR(platform.getGyroZ(), 0.0F, kNoiseBound);
}

TEST_F(MockPlatformTest, ReadsOfMotorPortsBeyondThreeAreZero) {
  // Port 4 is ignored even after an update, so it reads no bemf and no position.
  platform.setMotor(4, MotorDir::FORWARD, 400);
  platform.update();
  EXPECT_EQ(platform.getBemf(4), 0.0F);
  EXPECT_EQ(platform.getMotorPosition(4), 0);
}

struct ModelCase {
  MotorDir dir;
  std::uint32_t duty;
  float speed;  // duty / 400, signed
};

class SimpleMotorModelTest : public MockPlatformTest, public ::testing::WithParamInterface<ModelCase> {};

// 40 updates move the position by 40 x 0.1 x speed counts; the test drives back
// afterwards so the shared platform ends where it started.
TEST_P(SimpleMotorModelTest, MovesPositionAndBemfBySignedDuty) {
  // Without a world, each update moves the position by 0.1 × speed counts, so 40 updates move it
  // by 4 × speed. REVERSE at 100 is speed -0.25: one count back, and a bemf of 12 × -0.25 = -3.
  const auto [dir, duty, speed] = GetParam();
  const auto start = platform.getMotorPosition(1);
  platform.setMotor(1, dir, duty);
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(platform.update());
  }
  EXPECT_EQ(platform.getMotorPosition(1) - start, static_cast<std::int32_t>(std::lround(4.0F * speed)));
  if (dir == MotorDir::OFF) {
    EXPECT_EQ(platform.getBemf(1), 0.0F);
  } else {
    EXPECT_NEAR(platform.getBemf(1), 12.0F * speed, 0.5F * kNoiseBound);
  }
  EXPECT_EQ(platform.getBemf(0), 0.0F);  // an idle slot stays at rest

  const auto back = dir == MotorDir::FORWARD ? MotorDir::REVERSE : MotorDir::FORWARD;
  // Driving the other way for the same 40 updates returns the position to its start. OFF has no
  // reverse and stays OFF.
  platform.setMotor(1, dir == MotorDir::OFF ? MotorDir::OFF : back, duty);
  for (int i = 0; i < 40; ++i) {
    platform.update();
  }
  EXPECT_EQ(platform.getMotorPosition(1), start);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimpleMotorModelTest,
                         ::testing::Values(ModelCase{MotorDir::FORWARD, 400, 1.0F},
                                           ModelCase{MotorDir::REVERSE, 400, -1.0F},
                                           ModelCase{MotorDir::FORWARD, 200, 0.5F},
                                           ModelCase{MotorDir::REVERSE, 100, -0.25F},
                                           ModelCase{MotorDir::OFF, 400, 0.0F}));

TEST_F(MockPlatformTest, VelocityCommandStoresDirectionAndMagnitude) {
  // -37 is stored as REVERSE with a duty of 37, so the bemf is 12 × -37 / 400, about -1.11.
  platform.setMotorVelocity(1, -37);
  platform.update();
  EXPECT_NEAR(platform.getBemf(1), 12.0F * -37.0F / 400.0F, 0.5F * kNoiseBound);
  platform.setMotorVelocity(1, 0);
  platform.update();
  EXPECT_EQ(platform.getBemf(1), 0.0F);
}

TEST_F(MockPlatformTest, MostNegativeVelocityHasAWellDefinedDuty) {
  // The magnitude of INT_MIN, 2147483648, fits the unsigned duty, so the bemf is about -12 × 2^31
  // / 400.
  platform.setMotorVelocity(2, INT_MIN);
  platform.update();
  EXPECT_NEAR(platform.getBemf(2), -12.0F * 2147483648.0F / 400.0F, 1.0F);
  platform.setMotor(2, MotorDir::OFF, 0);
}

TEST_F(MockPlatformTest, MotorCommandMapsToSignedPercent) {
  // Percent is duty / 4 with the sign of the direction, rounded toward zero. A duty of 7 gives 1,
  // and UINT32_MAX gives -1073741823 in reverse.
  EXPECT_EQ(platform.motorCommandToSignedPercent(MotorDir::FORWARD, 400), 100);
  EXPECT_EQ(platform.motorCommandToSignedPercent(MotorDir::REVERSE, 400), -100);
  EXPECT_EQ(platform.motorCommandToSignedPercent(MotorDir::FORWARD, 7), 1);
  EXPECT_EQ(platform.motorCommandToSignedPercent(MotorDir::OFF, 400), 0);
  EXPECT_EQ(platform.motorCommandToSignedPercent(MotorDir::REVERSE, UINT32_MAX), -1073741823);
}

struct PercentCase {
  int percent;
  MotorDir dir;
  std::uint32_t duty;
};

class SignedPercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(SignedPercentTest, GivesDirectionAndSaturatedDuty) {
  const auto [percent, dir, duty] = GetParam();
  const auto command = motorCommandFromSignedPercent(percent);
  EXPECT_EQ(command.dir, dir);
  EXPECT_EQ(command.duty, duty);
}

// Duty is 4 × |percent| with no clamp at 400, so 250 gives 1000, but it is capped at UINT32_MAX.
// 1073741823 × 4 = 4294967292 still fits, while 1073741824 × 4 would be 2^32. INT_MIN likewise
// saturates.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedPercentTest,
    ::testing::Values(PercentCase{50, MotorDir::FORWARD, 200}, PercentCase{-100, MotorDir::REVERSE, 400},
                      PercentCase{0, MotorDir::OFF, 0}, PercentCase{250, MotorDir::FORWARD, 1000},
                      PercentCase{1073741823, MotorDir::FORWARD, 4294967292U},
                      PercentCase{1073741824, MotorDir::FORWARD, UINT32_MAX},
                      PercentCase{INT_MAX, MotorDir::FORWARD, UINT32_MAX},
                      PercentCase{INT_MIN, MotorDir::REVERSE, UINT32_MAX}));

// In a child process, where the platform does not exist yet: the value is the
// time since the first instance() call in whole microseconds, and neither the
// platform's own clock nor anything done to it moves that reference.
TEST(MockPlatformCreationTest, LastUpdateCountsMicrosecondsFromCreation) {
  // The threadsafe style runs the child as a fresh run of the test program, so instance() there
  // builds the platform for the first time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lower bound runs from after creation to before the read, and the upper bound from before
  // creation to after the read, so a correct value lies between them. The 20 ms sleep makes the
  // span clearly non-zero. The 1e6 clock, the world attached and detached, and init and update in
  // between must not move the reference. The child reports through its exit code and a stderr line
  // matched by "^inside: ". _Exit skips exit hooks.
  EXPECT_EXIT(
      {
        using Clock = std::chrono::steady_clock;
        const auto micros = [](Clock::duration d) {
          return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        };
        const auto beforeCreation = Clock::now();
        MockPlatform& created = MockPlatform::instance();
        const auto afterCreation = Clock::now();
        std::this_thread::sleep_until(afterCreation + std::chrono::milliseconds(20));
        bool ok = created.init() && created.update();
        created.setClockSource([] { return 1.0e6; });
        created.configureSim(libtvo::sim::RobotConfig{}, libtvo::sim::SimMotorMap{}, libtvo::map::WorldMap{},
                             Pose2D{});
        created.detachSim();
        created.setClockSource({});
        const auto beforeRead = Clock::now();
        const std::uint32_t value = created.getLastUpdateUs();
        const auto afterRead = Clock::now();
        const long long lowest = micros(beforeRead - afterCreation);
        const long long highest = micros(afterRead - beforeCreation);
        ok = ok && value >= lowest && value <= highest;
        std::fprintf(stderr, "%s: %u us, elapsed %lld..%lld us\n", ok ? "inside" : "outside", value, lowest, highest);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^inside: ");
}

TEST(HeartbeatPublishTest, ReturnsTrueForAnyProcessId) {
  // Zero and UINT32_MAX cover both ends of the process-id range.
  for (const std::uint32_t pid : {0U, 1U, 4242U, UINT32_MAX}) {
    EXPECT_TRUE(tarvio_platform_heartbeat_publish(pid));
  }
}

TEST(HeartbeatPublishTest, IsFoundByItsExactName) {
  (void)MockPlatform::instance();
  // RTLD_DEFAULT searches the global symbol scope, so the function must be exported under exactly
  // this unmangled name. The cast then calls it as bool(uint32_t).
  void* symbol = dlsym(RTLD_DEFAULT, "tarvio_platform_heartbeat_publish");
  ASSERT_NE(symbol, nullptr);
  const auto publish = reinterpret_cast<bool (*)(std::uint32_t)>(symbol);
  EXPECT_TRUE(publish(1234));
}

// ---------------------------------------------------------------- simulator

TEST_F(MockPlatformTest, WithoutSimulatorEverySimReadIsNeutral) {
  // Without a world, the layer is -1 and every pose and the yaw rate read zero. tickSim and
  // resetSimOrigin do nothing, withSim returns false without running its action, and sim() is
  // null.
  EXPECT_FALSE(platform.hasSim());
  EXPECT_EQ(platform.simCurrentLayer(), -1);
  EXPECT_EQ(platform.simYawRate(), 0.0F);
  for (const Pose2D& pose : {platform.simPose(), platform.simRelativePose(), platform.simOdometryRelativePose()}) {
    EXPECT_EQ(pose.x, 0.0F);
    EXPECT_EQ(pose.y, 0.0F);
    EXPECT_EQ(pose.theta, 0.0F);
  }
  platform.tickSim(0.1F);
  platform.resetSimOrigin();
  EXPECT_FALSE(platform.withSim([](SimWorld&) {}));
  EXPECT_EQ(platform.sim(), nullptr);
}

TEST_F(MockPlatformTest, ConfigureAttachesWorldAtStartWithZeroRelativePose) {
  // The relative pose is measured from the start pose, so it is zero right after configuring.
  attachDefaultWorld({50, 20, 0.5F});
  EXPECT_TRUE(platform.hasSim());
  EXPECT_EQ(platform.simPose().x, 50.0F);
  EXPECT_EQ(platform.simPose().theta, 0.5F);
  EXPECT_EQ(platform.simCurrentLayer(), 0);
  const auto relative = platform.simRelativePose();
  EXPECT_EQ(relative.x, 0.0F);
  EXPECT_EQ(relative.y, 0.0F);
  EXPECT_EQ(relative.theta, 0.0F);
  platform.detachSim();
  EXPECT_FALSE(platform.hasSim());
}

struct MotorToSimCase {
  MotorDir dir;
  std::uint32_t duty;
  float expectedSpeed;
};

class MotorToSimTest : public MockPlatformTest, public ::testing::WithParamInterface<MotorToSimCase> {};

TEST_P(MotorToSimTest, SetMotorCommandsTheWorldInPercent) {
  // Port 0 drives the left wheel. From rest, one 0.1 s tick at full command gives 30 × (1 - e^-1),
  // about 18.96 rad/s, and half duty gives half of that.
  const auto [dir, duty, expectedSpeed] = GetParam();
  attachDefaultWorld();
  platform.setMotor(0, dir, duty);
  platform.tickSim(0.1F);
  EXPECT_NEAR(leftWheelSpeed(), expectedSpeed, 1e-3F);
}

INSTANTIATE_TEST_SUITE_P(Cases, MotorToSimTest,
                         ::testing::Values(MotorToSimCase{MotorDir::FORWARD, 400, fullCommandWheelSpeed(0.1F)},
                                           MotorToSimCase{MotorDir::REVERSE, 400, -fullCommandWheelSpeed(0.1F)},
                                           MotorToSimCase{MotorDir::FORWARD, 200, fullCommandWheelSpeed(0.1F) / 2},
                                           MotorToSimCase{MotorDir::OFF, 400, 0.0F}));

TEST_F(MockPlatformTest, IgnoredMotorPortDoesNotReachTheWorld) {
  // Port 4 is ignored, so the world's left wheel stays at rest.
  attachDefaultWorld();
  platform.setMotor(4, MotorDir::FORWARD, 400);
  platform.tickSim(0.1F);
  EXPECT_EQ(leftWheelSpeed(), 0.0F);
}

TEST_F(MockPlatformTest, VelocityCommandAndReadsGoThroughTheWorld) {
  attachDefaultWorld();
  platform.setMotorVelocity(0, -37);
  // Twenty ticks of 0.1 s are 2 s, twenty time constants, so the wheel has settled. The bemf then
  // reads the commanded -37 within 0.5, and the position has gone negative.
  for (int i = 0; i < 20; ++i) {
    platform.tickSim(0.1F);
  }
  EXPECT_NEAR(platform.getBemf(0), -37.0F, 0.5F);
  EXPECT_LT(platform.getMotorPosition(0), 0);
  EXPECT_EQ(platform.getBemf(3), 0.0F);  // drives no wheel of a differential world
}

TEST_F(MockPlatformTest, RelativePoseIsRotatedIntoTheOriginHeading) {
  // With the origin heading at π/2, world +y is forward. Moving from y 20 to y 30 gives a relative
  // x of 10 and a relative y of 0.
  attachDefaultWorld({50, 20, kPi / 2});
  platform.withSim([](SimWorld& world) { world.setPose({50, 30, kPi / 2}); });
  const auto relative = platform.simRelativePose();
  EXPECT_NEAR(relative.x, 10.0F, 1e-4F);
  EXPECT_NEAR(relative.y, 0.0F, 1e-4F);
  EXPECT_NEAR(relative.theta, 0.0F, 1e-6F);
}

TEST_F(MockPlatformTest, RelativeHeadingIsWrapped) {
  attachDefaultWorld({0, 0, 3.0F});
  // -3 - 3 = -6 wraps to -6 + 2π, about 0.283. resetSimOrigin then takes the current pose as the
  // origin, so the relative heading reads 0.
  platform.withSim([](SimWorld& world) { world.setPose({0, 0, -3.0F}); });
  EXPECT_NEAR(platform.simRelativePose().theta, -6.0F + 2 * kPi, 1e-5F);
  platform.resetSimOrigin();
  EXPECT_EQ(platform.simRelativePose().theta, 0.0F);
}

TEST_F(MockPlatformTest, OdometryRelativePoseFollowsDriftWhileTruePoseDoesNot) {
  attachDefaultWorld({10, 10, 0});
  // With these drift factors, the dead-reckoned forward distance comes out as half the true one.
  // Both wheels drive at full for 10 × 0.05 = 0.5 s.
  platform.withSim([](SimWorld& world) { world.setOdometryDrift(0.5F, 1.0F, 1.0F); });
  platform.setMotor(0, MotorDir::FORWARD, 400);
  platform.setMotor(1, MotorDir::FORWARD, 400);
  for (int i = 0; i < 10; ++i) {
    platform.tickSim(0.05F);
  }
  const float truth = platform.simRelativePose().x;
  EXPECT_GT(truth, 1.0F);
  EXPECT_NEAR(platform.simOdometryRelativePose().x, truth / 2, 1e-3F);
  // Resetting the origin zeroes both the true and the dead-reckoned relative pose.
  platform.resetSimOrigin();
  EXPECT_EQ(platform.simOdometryRelativePose().x, 0.0F);
  EXPECT_EQ(platform.simRelativePose().x, 0.0F);
}

TEST_F(MockPlatformTest, GyroZReadsTheWorldYawRate) {
  attachDefaultWorld();
  platform.setMotor(1, MotorDir::FORWARD, 400);  // right wheel only: counter-clockwise
  platform.tickSim(0.1F);
  const float yawRate = platform.simYawRate();
  EXPECT_GT(yawRate, 0.0F);
  // getGyroZ returns the world yaw rate plus noise.
  EXPECT_NEAR(platform.getGyroZ(), yawRate, kNoiseBound);
}

// ---------------------------------------------------------------- auto-tick

TEST_F(MockPlatformTest, AutoTickOffNeverAdvances) {
  // SetUp left auto-tick off, so 1 s of clock time and three kinds of call add nothing to the
  // single initial trace entry.
  attachDefaultWorld();
  installManualClock();
  *clockNow += 1.0;
  platform.getGyroZ();
  platform.getAnalog(0);
  platform.autoTickIfEnabled();
  EXPECT_EQ(traceLength(), 1U);
}

struct CapCase {
  float maxStepArgument;  // passed to setAutoTickMaxStep
  double clockAdvance;
  float expectedStep;
};

class AutoTickCapTest : public MockPlatformTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(AutoTickCapTest, OneReadAdvancesOnceByTheCappedElapsedTime) {
  // One read ticks exactly once, with a step of the smaller of the elapsed time and the cap.
  const auto [maxStepArgument, clockAdvance, expectedStep] = GetParam();
  platform.setAutoTickMaxStep(maxStepArgument);
  attachDefaultWorld();
  platform.setMotor(0, MotorDir::FORWARD, 400);
  installManualClock();
  platform.setAutoTickEnabled(true);
  *clockNow += clockAdvance;
  platform.getGyroZ();
  EXPECT_EQ(traceLength(), 2U);
  EXPECT_NEAR(leftWheelSpeed(), fullCommandWheelSpeed(expectedStep), 1e-3F);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoTickCapTest,
    ::testing::Values(CapCase{0.05F, 1.0, 0.05F}, CapCase{0.0F, 1.0, 0.05F}, CapCase{-1.0F, 1.0, 0.05F},
                      CapCase{std::numeric_limits<float>::quiet_NaN(), 1.0, 0.05F}, CapCase{0.2F, 1.0, 0.2F},
                      CapCase{0.05F, 0.02, 0.02F}));

TEST_F(MockPlatformTest, ZeroMaxStepKeepsAnEarlierCap) {
  // The later 0.0 is ignored, so the 0.01 cap stays and 1 s of elapsed time ticks only 0.01.
  platform.setAutoTickMaxStep(0.01F);
  platform.setAutoTickMaxStep(0.0F);
  attachDefaultWorld();
  platform.setMotor(0, MotorDir::FORWARD, 400);
  installManualClock();
  platform.setAutoTickEnabled(true);
  *clockNow += 1.0;
  platform.autoTickIfEnabled();
  EXPECT_NEAR(leftWheelSpeed(), fullCommandWheelSpeed(0.01F), 1e-3F);
}

TEST_F(MockPlatformTest, TwoReadsWithoutClockProgressTickOnce) {
  attachDefaultWorld();
  installManualClock();
  platform.setAutoTickEnabled(true);
  *clockNow += 0.02;
  // The first read ticks 0.02. The second read and the explicit call see no new time and do not
  // tick at all.
  platform.getAnalog(0);
  platform.getGyroZ();
  EXPECT_EQ(traceLength(), 2U);
  platform.autoTickIfEnabled();
  EXPECT_EQ(traceLength(), 2U);
}

TEST_F(MockPlatformTest, ClockGoingBackwardsDoesNotTickButMovesTheReading) {
  attachDefaultWorld();
  platform.setMotor(0, MotorDir::FORWARD, 400);
  installManualClock();
  platform.setAutoTickEnabled(true);
  *clockNow -= 5.0;
  platform.autoTickIfEnabled();
  EXPECT_EQ(traceLength(), 1U);
  *clockNow += 0.01;  // measured from the backward reading, not from the earlier one
  platform.autoTickIfEnabled();
  EXPECT_EQ(traceLength(), 2U);
  EXPECT_NEAR(leftWheelSpeed(), fullCommandWheelSpeed(0.01F), 1e-3F);
}

TEST_F(MockPlatformTest, EnablingTakesTheCurrentClockReading) {
  attachDefaultWorld();
  installManualClock();
  *clockNow += 30.0;  // time before enabling does not count
  // Enabling reads the clock at 130 as the reference, so the 30 s before it never ticks.
  platform.setAutoTickEnabled(true);
  platform.autoTickIfEnabled();
  EXPECT_EQ(traceLength(), 1U);
}

TEST_F(MockPlatformTest, ConfigureKeepsAutoTickSettings) {
  installManualClock();
  platform.setAutoTickEnabled(true);
  // The flag and the 0.03 cap, set before configureSim, survive it. The 10 s that pass are then
  // capped to 0.03.
  platform.setAutoTickMaxStep(0.03F);
  attachDefaultWorld();
  platform.setMotor(0, MotorDir::FORWARD, 400);
  EXPECT_TRUE(platform.isAutoTickEnabled());
  *clockNow += 10.0;
  platform.getAnalog(1);
  EXPECT_NEAR(leftWheelSpeed(), fullCommandWheelSpeed(0.03F), 1e-3F);
}

TEST_F(MockPlatformTest, EmptyClockSourceRestoresTheDefaultClock) {
  attachDefaultWorld();
  int manualCalls = 0;
  platform.setClockSource([&manualCalls] {
    ++manualCalls;
    return 1e6;
  });
  // An empty function brings back the default steady clock. manualCalls staying unchanged shows
  // that the earlier lambda is no longer called.
  platform.setClockSource({});
  platform.setAutoTickEnabled(true);
  const int callsBefore = manualCalls;
  // The default clock moves with steady time: wait (bounded) until a read ticks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait for real time to pass is bounded at 5 s.
  while (traceLength() < 2U && std::chrono::steady_clock::now() < deadline) {
    platform.autoTickIfEnabled();
  }
  EXPECT_EQ(manualCalls, callsBefore);
  EXPECT_EQ(traceLength(), 2U);
}

TEST_F(MockPlatformTest, ThrowingClockOnInstallPassesThroughAndReleasesTheLock) {
  attachDefaultWorld();
  installManualClock();
  platform.setAutoTickEnabled(true);
  // Installing the clock with auto-tick enabled reads it at once, so the exception comes out of
  // setClockSource. hasSim afterwards takes the lock and would hang if the lock had been kept.
  EXPECT_THROW(platform.setClockSource([]() -> double { throw std::runtime_error("clock broke"); }),
               std::runtime_error);
  EXPECT_TRUE(platform.hasSim());  // would deadlock had the lock been kept
}

TEST_F(MockPlatformTest, ThrowingClockDuringAReadPassesThrough) {
  attachDefaultWorld();
  bool broken = false;
  // The clock reads 1.0 while it is installed and enabled. After that, each of the three entry
  // points reads it and passes its exception on.
  platform.setClockSource([&broken]() -> double {
    if (broken) {
      throw std::runtime_error("clock broke");
    }
    return 1.0;
  });
  platform.setAutoTickEnabled(true);
  broken = true;
  EXPECT_THROW(platform.getAnalog(0), std::runtime_error);
  EXPECT_THROW(platform.getGyroZ(), std::runtime_error);
  EXPECT_THROW(platform.autoTickIfEnabled(), std::runtime_error);
  EXPECT_TRUE(platform.hasSim());
  broken = false;
}

TEST_F(MockPlatformTest, LockSimGuardsDirectUse) {
  attachDefaultWorld();
  {
    // The guard holds the simulator lock for this block, while the raw world from sim() is ticked
    // directly. It is released before traceLength takes the lock again through withSim.
    auto lock = platform.lockSim();
    ASSERT_NE(platform.sim(), nullptr);
    platform.sim()->tick(0.01F);
  }
  EXPECT_EQ(traceLength(), 2U);
}

// ---------------------------------------------------------------- threads and exit

// Device reads, motor writes, auto-ticks and direct world access from several
// threads at once: the two locks must keep this race-free (checked by the
// thread-sanitizer build) and may never deadlock.
TEST_F(MockPlatformTest, ConcurrentUseFromSeveralThreads) {
  // Three threads run at once: one writes motors and reads motor state, one reads stored values
  // and the world while auto-ticking, and one uses the world directly, ticks it by hand and calls
  // update.
  attachDefaultWorld();
  platform.setAutoTickEnabled(true);
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      platform.setMotor(0, MotorDir::FORWARD, 400);
      platform.setMotorVelocity(1, 40);
      (void)platform.getBemf(0);
      (void)platform.getMotorPosition(1);
    }
  });
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      (void)platform.getAnalog(0);
      (void)platform.getGyroZ();
      (void)platform.simOdometryRelativePose();
      platform.autoTickIfEnabled();
    }
  });
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      platform.withSim([](SimWorld& world) { world.attachLineSensor(3, 1.0F, 0.0F, "probe"); });
      platform.tickSim(0.001F);
      platform.resetSimOrigin();
      platform.setAnalogValue(1, static_cast<std::uint16_t>(i));
      platform.update();
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_TRUE(platform.hasSim());
  // The third thread alone adds kRounds ticks on top of the initial entry and any auto-ticks, so
  // the trace holds at least kRounds entries.
  EXPECT_GE(traceLength(), static_cast<std::size_t>(kRounds));
  // Motors left running are switched off for the tests that follow.
  platform.setMotor(0, MotorDir::OFF, 0);
  platform.setMotor(1, MotorDir::OFF, 0);
}

// ---------------------------------------------------------------- fork

// A forked child uses the platform as a worker would: a motor command and the
// reads that take both locks.
int useThePlatform() {
  MockPlatform& platform = MockPlatform::instance();
  platform.setMotor(0, MotorDir::FORWARD, 100);
  // The child passes only if the world is still attached and the analog read stays in range.
  const bool whole = platform.hasSim() && platform.getAnalog(0) <= MockPlatform::kAnalogMax;
  platform.getGyroZ();
  platform.setMotor(0, MotorDir::OFF, 0);
  return whole ? 0 : 1;
}

TEST_F(MockPlatformTest, ForkedChildTakesTheSimulatorLockThatAnotherThreadHeldAtTheFork) {
  attachDefaultWorld();
  // The probe's callback runs inside a withSim action, so the simulator lock is held while it
  // runs.
  const auto holdSimulatorLock = [&](const std::function<void()>& whileHeld) {
    platform.withSim([&](SimWorld&) { whileHeld(); });
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(holdSimulatorLock, useThePlatform), 0);
}

// The clock runs under the simulator lock on the auto-ticking thread, as on a
// localization tick thread.
TEST_F(MockPlatformTest, ForkedChildTakesTheSimulatorLockThatAnAutoTickingReadHeldAtTheFork) {
  attachDefaultWorld();
  platform.setAutoTickEnabled(true);
  std::function<void()> duringNextClockReading;
  // The clock runs the pending callback once. std::exchange clears it before the call, so later
  // readings, including those in the child, do not run it again. A constant 1.0 means no time
  // passes.
  platform.setClockSource([&] {
    if (duringNextClockReading) {
      std::exchange(duringNextClockReading, nullptr)();
    }
    return 1.0;
  });
  const auto readWhileHeld = [&](const std::function<void()>& whileHeld) {
    duringNextClockReading = whileHeld;
    platform.getAnalog(0);
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(readWhileHeld, useThePlatform), 0);
}

// The state lock held on purpose: without the fork handlers' hold on it, the
// child inherits it locked and freezes every time.
TEST_F(MockPlatformTest, ForkedChildTakesTheStateLockThatAnotherThreadHeldAtTheFork) {
  attachDefaultWorld();
  const auto holdStateLock = [&](const std::function<void()>& whileHeld) {
    // The lockState guard holds the state lock for as long as the callback runs.
    const auto lock = platform.lockState();
    whileHeld();
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(holdStateLock, useThePlatform), 0);
}

// A thread logs while it holds the simulator lock, as a withSim action or a
// clock source may, and goes on to log once the forking thread waits for the
// lock. The fork handlers must take the simulator lock before the logging
// locks, or the fork and the logging thread wait for each other. A parent that
// freezes so is itself a forked child here, ended by its alarm.
TEST_F(MockPlatformTest, ForkWhileAThreadLogsUnderTheSimulatorLockGoesThrough) {
  attachDefaultWorld();
  const auto logWhileHoldingSimulatorLock = [&](const std::function<void()>& whileHeld) {
    platform.withSim([&](SimWorld&) {
      whileHeld();
      logging::log(logging::Level::info, "tests/native/platform-mock/MockPlatform_test", "inside a simulator action");
    });
  };
  const auto forkFromThisChild = [&] {
    // stderr of this intermediate child goes to /dev/null, so the log lines from it and its own
    // children are dropped. O_CLOEXEC keeps the extra descriptor out of any program it starts.
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nowhere, STDERR_FILENO);
    return tarvio::testing::forkWhileHeld(logWhileHoldingSimulatorLock, useThePlatform);
  };
  // The whole fork runs inside a child, so a parent that freezes is a child that the probe can
  // end.
  EXPECT_EQ(tarvio::testing::runInForkedChild(forkFromThisChild), 0);
}

// Both locks are busy on other threads (auto-ticking reads with a world
// attached, stored-value reads and motor writes); the parent must not deadlock
// and every child must get both locks.
TEST_F(MockPlatformTest, ForksWhileOtherThreadsUseBothLocksLeaveEveryChildAWorkingPlatform) {
  attachDefaultWorld();
  platform.setAutoTickEnabled(true);
  const auto work = [&] {
    platform.getAnalog(1);
    platform.getGyroZ();
    platform.getAccelX();
    platform.setMotorVelocity(1, 50);
    platform.simOdometryRelativePose();
  };
  // The probe's result must be empty for the test to pass.
  EXPECT_TRUE(tarvio::testing::forkWhileBusy(3, work, 100, useThePlatform).empty());
}

// A fork that meets another thread inside the platform's first construction
// leaves the child a working platform. The race runs in a program of its own,
// started afresh, since a platform is built once per process.
TEST(MockPlatformFirstUseTest, ForkDuringTheFirstConstructionLeavesTheChildAWorkingPlatform) {
  // The program path comes from a build macro. The array is mutable because posix_spawn takes its
  // arguments as char* const.
  char program[] = TARVIO_FIRST_USE_FORK_RACE;
  char* const arguments[] = {program, nullptr};
  pid_t pid = 0;
  // environ passes this process's environment on to the spawned program.
  ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ), 0);
  EXPECT_EQ(tarvio::testing::childResult(pid), 0);
}

// Set inside the death-test child just before it exits.
MockPlatform* platformSeenAtExit = nullptr;

void checkPlatformAtExit() {
  // Works on the attached world like a motor-stop exit hook or a joining tick
  // thread would; on a destroyed platform the address-sanitizer build reports
  // the freed world.
  bool whole = platformSeenAtExit != nullptr && platformSeenAtExit->hasSim();
  // Nothing drives the world, which was configured at the origin, so after the motor-off command
  // and one tick, x must still be 0.
  if (whole) {
    platformSeenAtExit->setMotor(0, MotorDir::OFF, 0);
    platformSeenAtExit->tickSim(0.01F);
    whole = platformSeenAtExit->simPose().x == 0.0F;
  }
  // _Exit ends the child at once, with 0 for a whole platform and 3 otherwise, and replaces the
  // code 1 from std::exit.
  std::_Exit(whole ? 0 : 3);
}

// Exit hooks registered before the platform existed run after every static
// destructor; the platform must still be whole for them.
TEST(MockPlatformExitTest, OutlivesEveryExitHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child calls std::exit(1). Only the hook's _Exit(0) turns that into the expected code 0, so
  // a hook that never runs, or finds the platform broken, fails the test.
  EXPECT_EXIT(
      {
        std::atexit(checkPlatformAtExit);
        platformSeenAtExit = &MockPlatform::instance();
        platformSeenAtExit->configureSim(libtvo::sim::RobotConfig{}, libtvo::sim::SimMotorMap{},
                                         libtvo::map::WorldMap{}, Pose2D{});
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
