/*
 * Checks the mecanum drive model against fake motors. Body velocities become four wheel speeds and
 * motor commands, and a speed limit scales them down. In speed mode the wheels get percent
 * commands instead, and open-loop power follows the same wheel ratios. Encoder deltas give back
 * the body velocity, and the constructor and the odometry block behave as the tests state.
 * MecanumTest owns four FakeMotor objects and builds each kinematics object over their addresses,
 * so every test reads back through the fakes what the kinematics sent. Wheel order everywhere is
 * front-left, front-right, back-left, back-right.
 */
#include <libtvo/kinematics/mecanum/MecanumKinematics.h>
#include <mervak/SpeedModeContext.h>

#include "../support/FakeMotor.h"
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fakes::FakeMotor;
using libtvo::foundation::ChassisVelocity;
using libtvo::foundation::SpeedModeContext;
using libtvo::foundation::VelocityCommandGain;
using libtvo::kinematics::mecanum::MecanumKinematics;

constexpr double kRadius = 0.05;
constexpr double kWheelbase = 0.2;
// With wheelbase and track both 0.2, the lever L is half their sum, 0.2. One unit of body speed is
// 1 / 0.05 = 20 rad/s per wheel, and one unit of yaw rate is 0.2 / 0.05 = 4 rad/s per wheel.
constexpr double kTrack = 0.2;  // lever L = 0.2

// Scope guard for the process-wide speed-mode flag. Its destructor switches the flag off again so
// no later test inherits it. Copying is deleted so one guard cannot switch it off twice.
class SpeedModeOn {
 public:
  SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(true); }
  ~SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(false); }
  SpeedModeOn(const SpeedModeOn&) = delete;
  SpeedModeOn& operator=(const SpeedModeOn&) = delete;
};

class MecanumTest : public ::testing::Test {
 protected:
  // The default-constructed gain is the 1, 1, 1 set that DescribesItsDrivetrain reads back.
  MecanumKinematics make(VelocityCommandGain gain = {}) {
    return MecanumKinematics(&fl, &fr, &bl, &br, kWheelbase, kTrack, kRadius, gain);
  }
  std::array<FakeMotor*, 4> motors() { return {&fl, &fr, &bl, &br}; }
  // Returns each motor's latest percent speed in wheel order. -999 marks a motor that never
  // received one, so an empty history cannot pass as a commanded 0.
  std::vector<int> lastSpeeds() {
    std::vector<int> speeds;
    for (auto* m : motors()) {
      speeds.push_back(m->speeds.empty() ? -999 : m->speeds.back());
    }
    return speeds;
  }

  // Ports 0 to 3 match wheel order here; the odometry-block tests below shuffle them.
  FakeMotor fl{0};
  FakeMotor fr{1};
  FakeMotor bl{2};
  FakeMotor br{3};
};

struct InverseCase {
  ChassisVelocity cmd;
  std::array<double, 4> wheels;
};

class MecanumInverse : public MecanumTest, public ::testing::WithParamInterface<InverseCase> {};

TEST_P(MecanumInverse, BodyVelocityBecomesWheelSpeeds) {
  MecanumKinematics kinematics = make();
  const auto result = kinematics.applyCommand(GetParam().cmd, 0.01);
  ASSERT_EQ(result.wheel_speeds.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Inverse kinematics must be exact to 1e-12, since the inputs give whole-number wheel speeds.
    EXPECT_NEAR(result.wheel_speeds[i], GetParam().wheels[i], 1e-12) << "wheel " << i;
    // Every motor got the matching velocity command (ticks per 1/200 s).
    ASSERT_EQ(motors()[i]->velocities.size(), 1u);
    // The velocity command is in ticks per 1/200 s, rounded. The calibration of fl stands for all
    // four fakes, since none of them is changed in this test.
    EXPECT_EQ(motors()[i]->velocities[0],
              static_cast<int>(std::round(GetParam().wheels[i] / (200.0 * fl.calibration.ticks_to_rad))));
  }
  // No wheel limit is set, so nothing is scaled and saturation stays false.
  EXPECT_FALSE(result.saturated);
}

// vx 1 gives 1/0.05 = 20 on every wheel. vy 1 gives +20 on front-left and back-right and -20 on
// the other two. wz 1 gives 0.2/0.05 = 4, negative on the left wheels and positive on the right.
INSTANTIATE_TEST_SUITE_P(Cases, MecanumInverse,
                         ::testing::Values(InverseCase{{1.0, 0.0, 0.0}, {20.0, 20.0, 20.0, 20.0}},
                                           InverseCase{{0.0, 1.0, 0.0}, {20.0, -20.0, -20.0, 20.0}},
                                           InverseCase{{0.0, 0.0, 1.0}, {-4.0, 4.0, -4.0, 4.0}}));

TEST_F(MecanumTest, WheelSpeedLimitScalesAllWheelsAlike) {
  MecanumKinematics kinematics = make();
  // A limit of 10 sits below the 20 rad/s that vx 1 asks for, so every wheel is scaled by 10/20.
  kinematics.setMaxWheelSpeed(10.0);
  auto result = kinematics.applyCommand({1.0, 0.0, 0.0}, 0.01);
  for (double w : result.wheel_speeds) {
    EXPECT_NEAR(w, 10.0, 1e-12);
  }
  EXPECT_TRUE(result.saturated);

  // Ratios are kept when the wheels differ, also for negative speeds.
  result = kinematics.applyCommand({0.5, 0.0, -1.0}, 0.01);  // 14, 6, 14, 6 before scaling
  // The largest magnitude, 14, sets the factor 10/14 for all wheels. Front-left goes from 14 to 10
  // and front-right from 6 to about 4.29. The ratio between the wheels is unchanged.
  EXPECT_NEAR(result.wheel_speeds[0], 10.0, 1e-12);
  EXPECT_NEAR(result.wheel_speeds[1], 6.0 * 10.0 / 14.0, 1e-12);
  result = kinematics.applyCommand({-1.0, 0.0, 0.0}, 0.01);
  // The factor comes from the magnitude, so -20 becomes -10 and keeps its sign.
  EXPECT_NEAR(result.wheel_speeds[3], -10.0, 1e-12);
}

TEST_F(MecanumTest, NonPositiveLimitDisablesDesaturation) {
  MecanumKinematics kinematics = make();
  // Zero and negative limits both leave the raw 20 rad/s in place and report no saturation.
  for (double limit : {0.0, -1.0}) {
    kinematics.setMaxWheelSpeed(limit);
    const auto result = kinematics.applyCommand({1.0, 0.0, 0.0}, 0.01);
    EXPECT_NEAR(result.wheel_speeds[0], 20.0, 1e-12);
    EXPECT_FALSE(result.saturated);
  }
}

TEST_F(MecanumTest, SpeedModeCommandsPercentWithTheFastestWheelAtFull) {
  MecanumKinematics kinematics = make();
  SpeedModeOn speedMode;
  // vx 0.1 and vy 0.05 give wheels of 3, 1, 1 and 3 rad/s. The fastest maps to 100 and the others
  // to 100/3, which becomes 33.
  const auto result = kinematics.applyCommand({0.1, 0.05, 0.0}, 0.01);
  EXPECT_EQ(lastSpeeds(), (std::vector<int>{100, 33, 33, 100}));
  EXPECT_FALSE(result.saturated);
  for (auto* m : motors()) {
    // Speed mode sends only percent speeds, never a velocity command, and reads no encoder
    // position.
    EXPECT_TRUE(m->velocities.empty());
    EXPECT_EQ(m->positionReads, 0);
  }
  // An all-zero command sends 0 to every wheel.
  kinematics.applyCommand({0.0, 0.0, 0.0}, 0.01);
  EXPECT_EQ(lastSpeeds(), (std::vector<int>{0, 0, 0, 0}));
  kinematics.applyCommand({-0.1, 0.0, 0.0}, 0.01);
  EXPECT_EQ(lastSpeeds(), (std::vector<int>{-100, -100, -100, -100}));
}

TEST_F(MecanumTest, SpeedModeNeverReportsSaturation) {
  MecanumKinematics kinematics = make();
  // The limit still scales the reported wheel speeds, but speed mode keeps saturated false.
  kinematics.setMaxWheelSpeed(10.0);
  SpeedModeOn speedMode;
  const auto result = kinematics.applyCommand({1.0, 0.0, 0.0}, 0.01);
  EXPECT_NEAR(result.wheel_speeds[0], 10.0, 1e-12);
  EXPECT_FALSE(result.saturated);
}

struct PowerCase {
  ChassisVelocity direction;
  int power;
  std::vector<int> expected;
};

class MecanumPower : public MecanumTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(MecanumPower, OpenLoopPowerFollowsTheKinematics) {
  MecanumKinematics kinematics = make();
  // Power is spread by wheel ratio: the largest-magnitude wheel gets the given power and the
  // others get their share of it.
  kinematics.applyPowerCommand(GetParam().direction, GetParam().power);
  EXPECT_EQ(lastSpeeds(), GetParam().expected);
}

// Direction 0.1, 0.05 gives wheels of 3, 1, 1, 3, so power 60 becomes 60, 20, 20, 60. Direction vy
// -1 gives the pattern -1, 1, 1, -1, and power -100 flips its sign.
INSTANTIATE_TEST_SUITE_P(Cases, MecanumPower,
                         ::testing::Values(PowerCase{{1.0, 0.0, 0.0}, 50, {50, 50, 50, 50}},
                                           PowerCase{{0.0, 0.0, 1.0}, 30, {-30, 30, -30, 30}},
                                           PowerCase{{0.1, 0.05, 0.0}, 60, {60, 20, 20, 60}},
                                           PowerCase{{0.0, -1.0, 0.0}, -100, {100, -100, -100, 100}}));

TEST_F(MecanumTest, PowerCommandWithoutDirectionSendsNothing) {
  MecanumKinematics kinematics = make();
  // A zero direction sends no speed to any wheel, not even 0.
  kinematics.applyPowerCommand({0.0, 0.0, 0.0}, 80);
  for (auto* m : motors()) {
    EXPECT_TRUE(m->speeds.empty());
  }
}

// A power beyond the motors' range used to reach the wheels one by one until the
// first refused it; now no wheel moves to a new power.
TEST_F(MecanumTest, OutOfRangePowerCommandsNoWheelAtAll) {
  MecanumKinematics kinematics = make();
  // This first command leaves 20 on every wheel as the state that must survive the refused
  // commands.
  kinematics.applyPowerCommand({1.0, 0.0, 0.0}, 20);
  try {
    // wz 1 at power 150 would send -150 to front-left, outside -100 to 100, so the command throws
    // before any wheel changes.
    kinematics.applyPowerCommand({0.0, 0.0, 1.0}, 150);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "speed -100 - 100");
  }
  EXPECT_EQ(lastSpeeds(), (std::vector<int>{20, 20, 20, 20}));
  // Only one wheel out of range is enough to refuse the command.
  EXPECT_THROW(kinematics.applyPowerCommand({1.0, 0.0, 0.0}, -101), std::out_of_range);
  EXPECT_EQ(lastSpeeds(), (std::vector<int>{20, 20, 20, 20}));
}

// Drives one full round trip: command, fake encoder movement, then the estimate from the deltas.
TEST_F(MecanumTest, ForwardKinematicsInvertsTheInverse) {
  // ticks_to_rad 0.01 and dt 0.01: one tick per step is 1 rad/s.
  for (auto* m : motors()) {
    m->calibration.ticks_to_rad = 0.01;
    // With the filter factor at 1.0, the test expects the estimate to match after a single step.
    m->calibration.vel_lpf_alpha = 1.0;
  }
  MecanumKinematics kinematics = make();
  const ChassisVelocity body{0.1, 0.05, 0.25};
  const auto result = kinematics.applyCommand(body, 0.01);  // takes the baselines
  for (std::size_t i = 0; i < 4; ++i) {
    // Body 0.1, 0.05, 0.25 gives wheels of 2, 2, 0 and 4 rad/s, so each encoder moves by that many
    // whole ticks. For example, back-left is (0.1 - 0.05 - 0.2 × 0.25) / 0.05 = 0.
    motors()[i]->position = static_cast<int>(std::round(result.wheel_speeds[i]));
  }
  kinematics.applyCommand(body, 0.01);
  const ChassisVelocity estimate = kinematics.estimateState();
  // vx comes back as 0.05 / 4 × (2 + 2 + 0 + 4) = 0.1.
  EXPECT_NEAR(estimate.vx, body.vx, 1e-12);
  EXPECT_NEAR(estimate.vy, body.vy, 1e-12);
  EXPECT_NEAR(estimate.wz, body.wz, 1e-12);

  // Resetting the encoders also clears the estimate to zero.
  kinematics.resetEncoders();
  const ChassisVelocity cleared = kinematics.estimateState();
  EXPECT_EQ(cleared.vx, 0.0);
  EXPECT_EQ(cleared.wz, 0.0);
}

TEST_F(MecanumTest, DescribesItsDrivetrain) {
  MecanumKinematics kinematics = make();
  EXPECT_EQ(kinematics.wheelCount(), 4u);
  EXPECT_TRUE(kinematics.supportsLateralMotion());
  EXPECT_DOUBLE_EQ(kinematics.getWheelRadius(), kRadius);
  // A maximum wheel speed of 0 is the default and means no desaturation.
  EXPECT_EQ(kinematics.getMaxWheelSpeed(), 0.0);
  const auto order = kinematics.getMotors();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], &fl);
  EXPECT_EQ(order[1], &fr);
  EXPECT_EQ(order[2], &bl);
  EXPECT_EQ(order[3], &br);
  // Gains are kept in vx, vy, wz order.
  EXPECT_EQ(kinematics.getVelocityCommandGains(), (std::array<double, 3>{1.0, 1.0, 1.0}));
  kinematics.setVelocityCommandGains(0.9, 1.1, 1.2);
  EXPECT_EQ(kinematics.getVelocityCommandGains(), (std::array<double, 3>{0.9, 1.1, 1.2}));
}

// hardStop brakes each wheel exactly once.
TEST_F(MecanumTest, HardStopBrakesEveryWheel) {
  MecanumKinematics kinematics = make();
  kinematics.hardStop();
  for (auto* m : motors()) {
    EXPECT_EQ(m->brakes, 1);
  }
}

struct ConstructorCase {
  std::array<bool, 4> present;
  double wheelbase;
  double track;
  double radius;
  std::string message;
};

class MecanumConstructor : public ::testing::TestWithParam<ConstructorCase> {};

// Checks run in a fixed order: the four motors in wheel order, then wheelbase, track and radius.
// The third case has both a null back-left and a zero wheelbase and must name the motor. The fifth
// has a bad wheelbase and a bad track and must name the wheelbase.
TEST_P(MecanumConstructor, FirstFailingCheckWins) {
  const auto& c = GetParam();
  // Local motors, so this suite needs no fixture.
  std::array<FakeMotor, 4> motors{FakeMotor{0}, FakeMotor{1}, FakeMotor{2}, FakeMotor{3}};
  // Hands the constructor a null pointer for every wheel marked absent.
  auto pick = [&](std::size_t i) { return c.present[i] ? &motors[i] : nullptr; };
  try {
    MecanumKinematics kinematics(pick(0), pick(1), pick(2), pick(3), c.wheelbase, c.track, c.radius, {});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MecanumConstructor,
    ::testing::Values(ConstructorCase{{false, false, true, true}, 0.2, 0.2, 0.05, "front_left_motor cannot be null"},
                      ConstructorCase{{true, false, true, true}, 0.2, 0.2, 0.05, "front_right_motor cannot be null"},
                      ConstructorCase{{true, true, false, true}, 0.0, 0.2, 0.05, "back_left_motor cannot be null"},
                      ConstructorCase{{true, true, true, false}, 0.2, 0.2, 0.05, "back_right_motor cannot be null"},
                      ConstructorCase{{true, true, true, true}, 0.0, -1.0, 0.05, "wheelbase must be positive"},
                      ConstructorCase{{true, true, true, true}, 0.2, 0.0, 0.0, "trackWidth must be positive"},
                      ConstructorCase{{true, true, true, true}, 0.2, 0.2, -0.05, "wheelRadius must be positive"}));

TEST(MecanumOdometryBlock, RowsAreIndexedByMotorPort) {
  // Wheels sit on ports in a shuffled order; the back-left motor is inverted.
  FakeMotor fl{2};
  FakeMotor fr{0};
  FakeMotor bl{3, true};
  FakeMotor br{1};
  bl.calibration.ticks_to_rad = 0.01;
  fr.calibration.bemf_offset = 1.5;
  // Gains 0.5, 2.0 and 4.0 scale the vx, vy and wz columns of the inverse rows.
  MecanumKinematics kinematics(&fl, &fr, &bl, &br, 0.3, 0.1, 0.05, {0.5, 2.0, 4.0});
  const auto block = kinematics.getStmOdometryConfig();
  const double r = 0.05;
  // L is (0.3 + 0.1) / 2 = 0.2, the same rule that gave 0.2 in the fixture.
  const double l = 0.2;
  const float invR = static_cast<float>(1.0 / r);
  const float lOverR = static_cast<float>(l / r);

  // front-left on port 2
  EXPECT_EQ(block.fwd_vx[2], static_cast<float>(r / 4));
  EXPECT_EQ(block.fwd_vy[2], static_cast<float>(r / 4));
  EXPECT_EQ(block.fwd_wz[2], static_cast<float>(-r / (4 * l)));
  // Inverse rows are the gain times the wheel coefficient. For front-left, vx gives 0.5 × 20 = 10
  // and wz gives -4 × 4 = -16.
  EXPECT_EQ(block.inv[2][0], static_cast<float>(0.5 * invR));
  EXPECT_EQ(block.inv[2][1], static_cast<float>(2.0 * invR));
  EXPECT_EQ(block.inv[2][2], static_cast<float>(-4.0 * lOverR));
  // front-right on port 0
  EXPECT_EQ(block.fwd_vy[0], static_cast<float>(-r / 4));
  EXPECT_EQ(block.fwd_wz[0], static_cast<float>(r / (4 * l)));
  EXPECT_EQ(block.inv[0][1], static_cast<float>(-2.0 * invR));
  EXPECT_EQ(block.inv[0][2], static_cast<float>(4.0 * lOverR));
  EXPECT_EQ(block.bemf_offset[0], 1.5f);
  // back-left on port 3, inverted
  EXPECT_EQ(block.fwd_vy[3], static_cast<float>(-r / 4));
  EXPECT_EQ(block.fwd_wz[3], static_cast<float>(-r / (4 * l)));
  // The inverted back-left motor has its ticks_to_rad negated in its row.
  EXPECT_EQ(block.ticks_to_rad[3], -0.01f);
  EXPECT_EQ(block.inv[3][2], static_cast<float>(-4.0 * lOverR));
  // back-right on port 1
  EXPECT_EQ(block.fwd_vy[1], static_cast<float>(r / 4));
  EXPECT_EQ(block.fwd_wz[1], static_cast<float>(r / (4 * l)));
  // Back-right keeps the default calibration, which fl also has.
  EXPECT_EQ(block.ticks_to_rad[1], static_cast<float>(fl.calibration.ticks_to_rad));
  EXPECT_EQ(block.inv[1][1], static_cast<float>(2.0 * invR));
}

// A motor on a port beyond the four slots used to be written past the block.
TEST(MecanumOdometryBlock, MotorOutsideTheFourPortsGetsNoSlot) {
  FakeMotor fl{0};
  FakeMotor fr{1};
  // Port 4 lies outside the four rows, so back-left gets no slot. With no motor on port 2, row 2
  // stays all zero while row 3 is still filled.
  FakeMotor bl{4};
  FakeMotor br{3};
  MecanumKinematics kinematics(&fl, &fr, &bl, &br, 0.2, 0.2, 0.05, {});
  const auto block = kinematics.getStmOdometryConfig();
  EXPECT_EQ(block.fwd_vx[2], 0.0f);
  EXPECT_EQ(block.inv[2][0], 0.0f);
  EXPECT_EQ(block.ticks_to_rad[2], 0.0f);
  EXPECT_EQ(block.bemf_offset[2], 0.0f);
  EXPECT_NE(block.fwd_vx[3], 0.0f);
}

}  // namespace
