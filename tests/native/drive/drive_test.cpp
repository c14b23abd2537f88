#include <libtvo/drive/Drive.h>
#include <mervak/ChassisControlContext.h>

#include "../support/FakeImu.h"
#include "../support/FakeKinematics.h"
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using fakes::FakeImu;
using fakes::FakeKinematics;
using libtvo::drive::ChassisVelocityControlConfig;
using libtvo::drive::Drive;
using libtvo::foundation::ChassisControlContext;
using libtvo::foundation::ChassisVelocity;

// The hook is a plain function pointer, so what it sees goes through globals.
struct HookRecord {
  bool answer = false;
  int calls = 0;
  ChassisVelocity last;
};
HookRecord hookRecord;

bool recordingHook(double vx, double vy, double wz) {
  ++hookRecord.calls;
  hookRecord.last = {vx, vy, wz};
  return hookRecord.answer;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override { hookRecord = {}; }
  void TearDown() override { ChassisControlContext::instance().commandHook = nullptr; }

  void installHook(bool answer) {
    hookRecord.answer = answer;
    ChassisControlContext::instance().commandHook = &recordingHook;
  }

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
  EXPECT_NEAR(sent.vx, 0.5 + 2.0 * (0.5 - 0.1), 1e-12);
  EXPECT_NEAR(sent.vy, 0.0 + 3.0 * (0.0 - 0.2), 1e-12);
  EXPECT_NEAR(sent.wz, 1.0 + 4.0 * (1.0 - 0.25), 1e-6);
}

TEST_F(DriveTest, YawRateFollowsTheTurnAxisSetting) {
  Drive drive = makeDrive();
  imu.gyro[0] = 0.5f;
  imu.gyro[2] = 0.1f;
  imu.setYawRateAxisMode("-body_x");
  drive.update(0.01);
  EXPECT_FLOAT_EQ(static_cast<float>(drive.estimateState().wz), -0.5f);
}

TEST_F(DriveTest, EstimateUsesTheEncodersAndTheLastGyroReading) {
  Drive drive = makeDrive();
  kinematics->estimate = {0.3, 0.2, 5.0};
  imu.gyro[2] = 0.5f;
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
  EXPECT_TRUE(result.wheel_speeds.empty());
  EXPECT_FALSE(result.saturated);
  EXPECT_TRUE(kinematics->commands.empty());
  EXPECT_EQ(hookRecord.calls, 1);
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
  EXPECT_EQ(kinematics->hardStops, 1);
  drive.update(0.01);
  EXPECT_DOUBLE_EQ(kinematics->commands.at(0).velocity.vx, 0.0);
}

TEST_F(DriveTest, HardStopTakenByTheHookLeavesTheMotorsAlone) {
  Drive drive = makeDrive();
  drive.setVelocity({0.5, 0.5, 0.5});
  installHook(true);
  drive.hardStop();
  EXPECT_EQ(kinematics->hardStops, 0);
  EXPECT_EQ(hookRecord.calls, 1);
  EXPECT_DOUBLE_EQ(hookRecord.last.vx, 0.0);
  EXPECT_DOUBLE_EQ(hookRecord.last.wz, 0.0);
  ChassisControlContext::instance().commandHook = nullptr;
  drive.update(0.01);
  EXPECT_DOUBLE_EQ(kinematics->commands.at(0).velocity.vx, 0.0);
}

// With only an integral gain the command shows the integral of the earlier steps.
ChassisVelocityControlConfig integralOnly() {
  ChassisVelocityControlConfig config;
  config.vx.pid = {0.0, 1.0, 0.0};
  config.vx.ff = {0.0, 0.0, 0.0};
  return config;
}

// What happens to the integral between two steps, by the call made in between.
struct IntegralCase {
  const char* name;
  void (*between)(Drive&);
  double secondCommandVx;
};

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
        IntegralCase{"ResetControllers", [](Drive& d) { d.resetVelocityControllers(); }, 0.0}),
    [](const ::testing::TestParamInfo<IntegralCase>& info) { return info.param.name; });

TEST_F(DriveTest, ZeroStepStillCommandsWithoutIntegrating) {
  Drive drive = makeDrive(integralOnly());
  drive.setVelocity({1.0, 0.0, 0.0});
  drive.update(0.0);
  drive.update(0.0);
  ASSERT_EQ(kinematics->commands.size(), 2u);
  EXPECT_DOUBLE_EQ(kinematics->commands[1].velocity.vx, 0.0);
  EXPECT_DOUBLE_EQ(kinematics->commands[1].dt, 0.0);
}

TEST_F(DriveTest, QueriesAndPowerCommandsGoToTheKinematics) {
  Drive drive = makeDrive();
  EXPECT_EQ(drive.wheelCount(), 4u);
  EXPECT_DOUBLE_EQ(drive.getWheelRadius(), 0.05);
  EXPECT_TRUE(drive.supportsLateralMotion());
  drive.applyPowerCommand({1.0, 0.0, 0.0}, 40);
  ASSERT_EQ(kinematics->powerCommands.size(), 1u);
  EXPECT_DOUBLE_EQ(kinematics->powerCommands[0].dt, 40.0);
}

TEST_F(DriveTest, DriveSharesOwnershipOfTheKinematics) {
  std::weak_ptr<FakeKinematics> watch = kinematics;
  {
    Drive drive = makeDrive();
    kinematics.reset();
    EXPECT_FALSE(watch.expired());
    drive.update(0.01);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
