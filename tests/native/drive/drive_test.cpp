/*
 * Tests Drive, which keeps a shared kinematics object, a per-axis velocity control config and an
 * IMU, and turns the target from setVelocity into one kinematics command per update(dt). The vx
 * and vy axes close on the kinematics' encoder estimate. The wz axis closes on a gyro reading
 * taken during update, so estimateState only shows a new yaw rate after a step. Before a command
 * or a hard stop reaches the kinematics, a process-wide hook in ChassisControlContext may take it
 * over. Globals record what that hook saw, and the fixture resets the record and the hook around
 * each test so no state leaks between tests.
 */
#include <libtvo/drive/Drive.h>
#include <mervak/ChassisControlContext.h>

#include "../support/FakeImu.h"
#include "../support/FakeKinematics.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using fakes::FakeImu;
using fakes::FakeKinematics;
using libtvo::drive::ChassisVelocityControlConfig;
using libtvo::drive::Drive;
using libtvo::foundation::ChassisControlContext;
using libtvo::foundation::ChassisVelocity;

// The hook is a plain function pointer, so what it sees goes through globals.
struct HookRecord {
  // What the hook returns: true means it takes the command, so Drive skips its own kinematics
  // step.
  bool answer = false;
  // Counts every hook call within one test; SetUp zeroes it.
  int calls = 0;
  ChassisVelocity last;
};
HookRecord hookRecord;

// Has no captures, so it fits the hook's function-pointer type; it records the velocity it was
// handed and answers as configured.
bool recordingHook(double vx, double vy, double wz) {
  ++hookRecord.calls;
  hookRecord.last = {vx, vy, wz};
  return hookRecord.answer;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override { hookRecord = {}; }
  // The hook lives in a singleton that outlives the fixture, so a test that fails before clearing
  // it would otherwise leave it set for the next test.
  void TearDown() override { ChassisControlContext::instance().commandHook = nullptr; }

  void installHook(bool answer) {
    hookRecord.answer = answer;
    ChassisControlContext::instance().commandHook = &recordingHook;
  }

  // Every Drive shares the fixture's kinematics and reads the fixture's imu, so a test can change
  // the fake's estimate or gyro after construction and the next update sees the change.
  Drive makeDrive(const ChassisVelocityControlConfig& config = {}) { return Drive(kinematics, config, imu); }

  std::shared_ptr<FakeKinematics> kinematics = std::make_shared<FakeKinematics>();
  FakeImu imu;
};

TEST_F(DriveTest, NullKinematicsIsRefused) {
  try {
    Drive drive(nullptr, {}, imu);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Kinematics pointer cannot be null");
  }
}

TEST_F(DriveTest, DefaultConfigPassesTheDesiredVelocityThrough) {
  Drive drive = makeDrive();
  kinematics->estimate = {0.3, -0.2, 0.0};  // ignored without PID gains
  imu.gyro[2] = 0.7f;
  drive.setVelocity({0.4, 0.1, -0.5});
  const auto result = drive.update(0.02);
  ASSERT_EQ(kinematics->commands.size(), 1u);
  const auto& sent = kinematics->commands[0];
  EXPECT_DOUBLE_EQ(sent.velocity.vx, 0.4);
  EXPECT_DOUBLE_EQ(sent.velocity.vy, 0.1);
  EXPECT_DOUBLE_EQ(sent.velocity.wz, -0.5);
  EXPECT_DOUBLE_EQ(sent.dt, 0.02);
  // Four is the fake kinematics' wheel count, so the result comes from the kinematics' own step.
  EXPECT_EQ(result.wheel_speeds.size(), 4u);
}

TEST_F(DriveTest, LinearAxesCloseOnEncodersAndTurnOnTheGyro) {
  ChassisVelocityControlConfig config;
  config.vx.pid = {2.0, 0.0, 0.0};
  config.vy.pid = {3.0, 0.0, 0.0};
  config.wz.pid = {4.0, 0.0, 0.0};
  Drive drive = makeDrive(config);
  kinematics->estimate = {0.1, 0.2, 9.0};  // encoder wz must not be used
  imu.gyro[2] = 0.25f;
  drive.setVelocity({0.5, 0.0, 1.0});
  drive.update(0.01);
  const auto& sent = kinematics->commands.at(0).velocity;
  // Each axis commands its reference plus kp times its error: vx is 0.5 + 2 * 0.4 = 1.3, vy is 0 +
  // 3 * (-0.2) = -0.6, and wz is 1 + 4 * 0.75 = 4.0, using the gyro and not the encoder's 9.0.
  EXPECT_NEAR(sent.vx, 0.5 + 2.0 * (0.5 - 0.1), 1e-12);
  EXPECT_NEAR(sent.vy, 0.0 + 3.0 * (0.0 - 0.2), 1e-12);
  EXPECT_NEAR(sent.wz, 1.0 + 4.0 * (1.0 - 0.25), 1e-6);
}

TEST_F(DriveTest, YawRateFollowsTheTurnAxisSetting) {
  Drive drive = makeDrive();
  imu.gyro[0] = 0.5f;
  imu.gyro[2] = 0.1f;
  // In this mode the yaw rate is the negated body-x gyro, so gyro[2] = 0.1 is ignored and the
  // estimate reads -0.5.
  imu.setYawRateAxisMode("-body_x");
  drive.update(0.01);
  EXPECT_FLOAT_EQ(static_cast<float>(drive.estimateState().wz), -0.5f);
}

TEST_F(DriveTest, EstimateUsesTheEncodersAndTheLastGyroReading) {
  Drive drive = makeDrive();
  kinematics->estimate = {0.3, 0.2, 5.0};
  imu.gyro[2] = 0.5f;
  // No update has read the gyro yet, so the 0.5 set above is not visible.
  EXPECT_DOUBLE_EQ(drive.estimateState().wz, 0.0);  // no update yet
  drive.update(0.01);
  const ChassisVelocity state = drive.estimateState();
  EXPECT_DOUBLE_EQ(state.vx, 0.3);
  EXPECT_DOUBLE_EQ(state.vy, 0.2);
  EXPECT_DOUBLE_EQ(state.wz, 0.5);
}

TEST_F(DriveTest, HookThatTakesTheCommandSkipsTheStep) {
  installHook(true);
  Drive drive = makeDrive();
  imu.gyro[2] = 0.3f;
  drive.setVelocity({0.2, -0.1, 0.4});
  const auto result = drive.update(0.01);
  // Nothing reached the kinematics, so the result is empty and unsaturated.
  EXPECT_TRUE(result.wheel_speeds.empty());
  EXPECT_FALSE(result.saturated);
  EXPECT_TRUE(kinematics->commands.empty());
  EXPECT_EQ(hookRecord.calls, 1);
  // The hook receives the target exactly as it was set.
  EXPECT_DOUBLE_EQ(hookRecord.last.vx, 0.2);
  EXPECT_DOUBLE_EQ(hookRecord.last.vy, -0.1);
  EXPECT_DOUBLE_EQ(hookRecord.last.wz, 0.4);
  // The gyro was still read.
  EXPECT_FLOAT_EQ(static_cast<float>(drive.estimateState().wz), 0.3f);
}

TEST_F(DriveTest, HookThatDeclinesLeavesTheStepToTheDrive) {
  installHook(false);
  Drive drive = makeDrive();
  drive.setVelocity({0.2, 0.0, 0.0});
  drive.update(0.01);
  EXPECT_EQ(hookRecord.calls, 1);
  EXPECT_EQ(kinematics->commands.size(), 1u);
}

TEST_F(DriveTest, HardStopBrakesAndClearsTheTarget) {
  Drive drive = makeDrive();
  drive.setVelocity({0.5, 0.0, 0.0});
  drive.hardStop();
  // hardStop brakes through the kinematics at once, without waiting for an update.
  EXPECT_EQ(kinematics->hardStops, 1);
  drive.update(0.01);
  // The target was cleared, so the next step commands 0 instead of 0.5.
  EXPECT_DOUBLE_EQ(kinematics->commands.at(0).velocity.vx, 0.0);
}

TEST_F(DriveTest, HardStopTakenByTheHookLeavesTheMotorsAlone) {
  Drive drive = makeDrive();
  drive.setVelocity({0.5, 0.5, 0.5});
  installHook(true);
  drive.hardStop();
  // The hook answered true, so the kinematics never received the hard stop.
  EXPECT_EQ(kinematics->hardStops, 0);
  EXPECT_EQ(hookRecord.calls, 1);
  // The hook is handed a zero velocity for the stop.
  EXPECT_DOUBLE_EQ(hookRecord.last.vx, 0.0);
  EXPECT_DOUBLE_EQ(hookRecord.last.wz, 0.0);
  // Removed so the next update reaches the kinematics and shows the target was cleared even though
  // the hook took the stop.
  ChassisControlContext::instance().commandHook = nullptr;
  drive.update(0.01);
  EXPECT_DOUBLE_EQ(kinematics->commands.at(0).velocity.vx, 0.0);
}

// With only an integral gain the command shows the integral of the earlier steps.
ChassisVelocityControlConfig integralOnly() {
  // With a vx target of 1.0 and dt 0.5, the first step commands 0 and leaves an integral of 0.5,
  // which the second step commands unless it was cleared in between.
  ChassisVelocityControlConfig config;
  config.vx.pid = {0.0, 1.0, 0.0};
  config.vx.ff = {0.0, 0.0, 0.0};
  return config;
}

// What happens to the integral between two steps, by the call made in between.
struct IntegralCase {
  const char* name;
  // A plain function pointer, so each case supplies a lambda without captures.
  void (*between)(Drive&);
  // 0.5 when the integral survives the call in between, 0.0 when it was reset.
  double secondCommandVx;
};

// Derives from the fixture, so SetUp and TearDown reset the hook here too.
class DriveIntegralTest : public DriveTest, public ::testing::WithParamInterface<IntegralCase> {};

TEST_P(DriveIntegralTest, CallBetweenStepsKeepsOrClearsTheIntegral) {
  Drive drive = makeDrive(integralOnly());
  drive.setVelocity({1.0, 0.0, 0.0});
  drive.update(0.5);
  GetParam().between(drive);
  drive.update(0.5);
  EXPECT_DOUBLE_EQ(kinematics->commands.at(1).velocity.vx, GetParam().secondCommandVx);
}

INSTANTIATE_TEST_SUITE_P(
    Drive, DriveIntegralTest,
    ::testing::Values(
        // A soft stop keeps the controller state.
        IntegralCase{"SoftStop", [](Drive& d) { d.softStop(); }, 0.5},
        // Setting the config, even to the same values, resets the integrals.
        IntegralCase{"SameConfig", [](Drive& d) { d.setVelocityControlConfig(d.getVelocityControlConfig()); }, 0.0},
        IntegralCase{"ResetControllers", [](Drive& d) { d.resetVelocityControllers(); }, 0.0},
        // A hard stop resets them, also when the hook takes the stop over.
        IntegralCase{"HardStop", [](Drive& d) { d.hardStop(); }, 0.0},
        IntegralCase{"HardStopTakenByTheHook",
                     [](Drive& d) {
                       // The lambda cannot reach the fixture's installHook, so it sets the answer
                       // and the hook directly.
                       hookRecord.answer = true;
                       ChassisControlContext::instance().commandHook = &recordingHook;
                       d.hardStop();
                       // Cleared before the second update so that step reaches the kinematics and
                       // is recorded as commands[1].
                       ChassisControlContext::instance().commandHook = nullptr;
                     },
                     0.0}),
    [](const ::testing::TestParamInfo<IntegralCase>& info) { return info.param.name; });

TEST_F(DriveTest, ZeroStepStillCommandsWithoutIntegrating) {
  Drive drive = makeDrive(integralOnly());
  drive.setVelocity({1.0, 0.0, 0.0});
  // A zero dt still produces a command but adds nothing to the integral, so the second command
  // stays 0 and passes the zero dt on.
  drive.update(0.0);
  drive.update(0.0);
  ASSERT_EQ(kinematics->commands.size(), 2u);
  EXPECT_DOUBLE_EQ(kinematics->commands[1].velocity.vx, 0.0);
  EXPECT_DOUBLE_EQ(kinematics->commands[1].dt, 0.0);
}

// One measurement that is not finite (the gyro or the encoder estimate) in a closed
// loop: that step commands nothing on the axis it feeds (it used to command an
// infinite speed), and no later step carries it.
struct BadMeasurementCase {
  const char* name;
  void (*spoil)(FakeKinematics&, FakeImu&);
  // Also selects which command component must be NaN at the spoiled step.
  int axis;  // 0 vx, 1 vy, 2 wz
};

class DriveBadMeasurementTest : public DriveTest, public ::testing::WithParamInterface<BadMeasurementCase> {
 protected:
  static constexpr int kSteps = 30;
  static constexpr int kBadStep = 10;

  // A plant that reaches 80 % of the last command; a wheel told NaN stands still.
  std::vector<ChassisVelocity> runLoop(bool spoiled) {
    ChassisVelocityControlConfig config;
    // The same PID gains go on all three axes, so any axis can be the spoiled one.
    for (auto* axis : {&config.vx, &config.vy, &config.wz}) {
      axis->pid = {0.5, 2.0, 0.01};
    }
    // Both runs share the fixture's kinematics, and each run builds a fresh Drive, so its
    // controllers start from zero.
    kinematics->commands.clear();
    Drive drive = makeDrive(config);
    drive.setVelocity({0.2, -0.1, 0.5});
    std::vector<ChassisVelocity> sent;
    ChassisVelocity response;
    for (int step = 0; step < kSteps; ++step) {
      // The encoder estimate and the gyro both report the plant's response to the previous
      // command; spoil then overwrites one of them for this single step.
      kinematics->estimate = response;
      imu.gyro[2] = static_cast<float>(response.wz);
      if (spoiled && step == kBadStep) {
        GetParam().spoil(*kinematics, imu);
      }
      drive.update(0.01);
      sent.push_back(kinematics->commands.back().velocity);
      const auto follow = [](double command) { return std::isnan(command) ? 0.0 : 0.8 * command; };
      response = {follow(sent.back().vx), follow(sent.back().vy), follow(sent.back().wz)};
    }
    return sent;
  }
};

// Maps 0, 1 and any other index to vx, vy and wz, matching the axis field of the cases.
double component(const ChassisVelocity& v, int axis) { return axis == 0 ? v.vx : axis == 1 ? v.vy : v.wz; }

TEST_P(DriveBadMeasurementTest, CommandsNothingOnceAndRecovers) {
  // The same loop without spoil gives the reference for recovery.
  const std::vector<ChassisVelocity> finite = runLoop(false);
  const std::vector<ChassisVelocity> spoiled = runLoop(true);
  for (int step = 0; step < kSteps; ++step) {
    for (int axis = 0; axis < 3; ++axis) {
      const double command = component(spoiled[step], axis);
      // Only the spoiled axis at the spoiled step may be NaN; every other axis and step, including
      // the step right after, must stay finite.
      if (step == kBadStep && axis == GetParam().axis) {
        EXPECT_TRUE(std::isnan(command)) << "axis " << axis;
        continue;
      }
      EXPECT_TRUE(std::isfinite(command)) << "step " << step << " axis " << axis;
    }
  }
  // Back on the finite loop, but for the one step it lost (within 1 %).
  for (int axis = 0; axis < 3; ++axis) {
    const double expected = component(finite.back(), axis);
    // A relative tolerance, so it scales with each axis' final command.
    EXPECT_NEAR(component(spoiled.back(), axis), expected, 0.01 * std::abs(expected)) << "axis " << axis;
  }
}

constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfValue = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Drive, DriveBadMeasurementTest,
    ::testing::Values(
        BadMeasurementCase{"NaNGyro", [](FakeKinematics&, FakeImu& imu) { imu.gyro[2] = std::nanf(""); }, 2},
        BadMeasurementCase{"InfiniteGyro",
                           [](FakeKinematics&, FakeImu& imu) {
                             // The gyro fake holds floats, so the float infinity is used.
                             imu.gyro[2] = std::numeric_limits<float>::infinity();
                           },
                           2},
        BadMeasurementCase{"NaNEncoderVx", [](FakeKinematics& k, FakeImu&) { k.estimate.vx = kNaNValue; }, 0},
        BadMeasurementCase{"InfiniteEncoderVy", [](FakeKinematics& k, FakeImu&) { k.estimate.vy = -kInfValue; },
                           1}),
    [](const ::testing::TestParamInfo<BadMeasurementCase>& info) { return info.param.name; });

TEST_F(DriveTest, QueriesAndPowerCommandsGoToTheKinematics) {
  Drive drive = makeDrive();
  // These are the fake kinematics' answers, passed through Drive unchanged.
  EXPECT_EQ(drive.wheelCount(), 4u);
  EXPECT_DOUBLE_EQ(drive.getWheelRadius(), 0.05);
  EXPECT_TRUE(drive.supportsLateralMotion());
  drive.applyPowerCommand({1.0, 0.0, 0.0}, 40);
  ASSERT_EQ(kinematics->powerCommands.size(), 1u);
  // The second argument of applyPowerCommand arrives in the fake's dt field as 40.
  EXPECT_DOUBLE_EQ(kinematics->powerCommands[0].dt, 40.0);
}

TEST_F(DriveTest, DriveSharesOwnershipOfTheKinematics) {
  std::weak_ptr<FakeKinematics> watch = kinematics;
  {
    Drive drive = makeDrive();
    // The fixture gives up its pointer, and the Drive's copy keeps the object alive and usable for
    // update.
    kinematics.reset();
    EXPECT_FALSE(watch.expired());
    drive.update(0.01);
  }
  // Destroying the Drive released the last owner.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
