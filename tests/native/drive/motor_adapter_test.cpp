/*
 * Tests MotorAdapter, which wraps a motor pointer that may be null. setVelocity rounds a wheel
 * speed in rad/s to an integer tick command clamped to the int range, and outside speed mode it
 * also reads the encoder. updateEncoderVelocity reads the position each period, converts the tick
 * difference since the last reading to rad/s with the calibration's ticks_to_rad, and blends it
 * into a low-pass estimate using vel_lpf_alpha. The first reading, or the first one after
 * resetEncoderTracking, only sets the baseline. Implausible jumps and speeds that are not finite
 * resync the baseline and zero the estimate, while unusable periods skip the read entirely.
 */
#include <libtvo/drive/MotorAdapter.h>
#include <mervak/SpeedModeContext.h>

#include "../support/FakeMotor.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using fakes::FakeMotor;
using libtvo::drive::MotorAdapter;
using libtvo::foundation::SpeedModeContext;

// The expected speeds assume this is the fake motor's default ticks_to_rad: a tick difference
// times this, divided by dt, is the raw rad/s.
constexpr double kTicksToRad = 0.004363323129985824;

// Enables speed mode in the shared SpeedModeContext for one scope and disables it on destruction,
// so a failing test cannot leave it on; copying is deleted so each enable is matched by exactly
// one disable.
class SpeedModeOn {
 public:
  SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(true); }
  ~SpeedModeOn() { SpeedModeContext::instance().setSpeedModeEnabled(false); }
  SpeedModeOn(const SpeedModeOn&) = delete;
  SpeedModeOn& operator=(const SpeedModeOn&) = delete;
};

// A baseline reading, then 10 ticks in 10 ms: the adapter has a speed.
void startMoving(MotorAdapter& adapter, FakeMotor& motor) {
  // The first read only sets the baseline, so the second call is the one that measures.
  adapter.updateEncoderVelocity(0.01);
  motor.position += 10;
  adapter.updateEncoderVelocity(0.01);
}

struct CommandCase {
  double w_ref;
  int expected;
};

class MotorAdapterCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(MotorAdapterCommand, WheelSpeedBecomesTicksPerFiveMilliseconds) {
  FakeMotor motor;
  MotorAdapter adapter(&motor);
  // Starts true so the test shows that setVelocity clears it for commands in range.
  bool saturated = true;
  adapter.setVelocity(GetParam().w_ref, 0.01, &saturated);
  ASSERT_EQ(motor.velocities.size(), 1u);
  // The cases fit w_ref / (200 * ticks_to_rad), rounded half away from zero: 1.0 rad/s gives about
  // 1.15 and so 1, while 20.0 rad/s gives about 22.9 and so 23.
  EXPECT_EQ(motor.velocities[0], GetParam().expected);
  EXPECT_FALSE(saturated);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, MotorAdapterCommand,
    ::testing::Values(CommandCase{1.0, 1}, CommandCase{-1.0, -1}, CommandCase{0.0, 0},
                      // 1.5 ticks per step rounds half away from zero.
                      CommandCase{1.5 * 200.0 * kTicksToRad, 2}, CommandCase{-1.5 * 200.0 * kTicksToRad, -2},
                      CommandCase{20.0, 23},
                      // Beyond the int range the command saturates instead of overflowing.
                      CommandCase{1e12, kIntMax}, CommandCase{-1e12, kIntMin}, CommandCase{kInf, kIntMax},
                      CommandCase{-kInf, kIntMin}, CommandCase{std::numeric_limits<double>::quiet_NaN(), 0}));

TEST(MotorAdapter, NonPositiveTicksToRadCommandsZero) {
  FakeMotor motor;
  motor.calibration.ticks_to_rad = 0.0;
  MotorAdapter adapter(&motor);
  // Any ticks_to_rad at or below zero yields a command of 0 whatever the speed; a null saturation
  // pointer is accepted.
  adapter.setVelocity(5.0, 0.01, nullptr);
  EXPECT_EQ(motor.velocities.at(0), 0);
}

TEST(MotorAdapter, NullMotorDoesNothing) {
  MotorAdapter adapter(nullptr);
  bool saturated = true;
  adapter.setVelocity(3.0, 0.01, &saturated);
  adapter.updateEncoderVelocity(0.01);
  adapter.brake();
  // Even with a null motor the flag is cleared and the speed reads 0.
  EXPECT_FALSE(saturated);
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  EXPECT_EQ(adapter.motor(), nullptr);
}

TEST(MotorAdapter, FirstStepTakesTheBaselineSecondGivesTheSpeed) {
  FakeMotor motor;
  motor.calibration.vel_lpf_alpha = 1.0;
  motor.position = 1000;
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  // Baseline only: the speed stays 0 even though the count is 1000.
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  motor.position = 1010;
  adapter.updateEncoderVelocity(0.01);
  // Alpha 1 turns blending off, so the raw speed of 10 ticks in 10 ms shows directly.
  EXPECT_NEAR(adapter.getVelocity(), 10 * kTicksToRad / 0.01, 1e-12);
}

TEST(MotorAdapter, LowPassBlendsWithThePreviousEstimate) {
  FakeMotor motor;  // default alpha 0.5
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  motor.position = 10;
  adapter.updateEncoderVelocity(0.01);
  const double raw = 10 * kTicksToRad / 0.01;
  EXPECT_NEAR(adapter.getVelocity(), 0.5 * raw, 1e-12);
  motor.position = 20;
  adapter.updateEncoderVelocity(0.01);
  // The first raw speed was halved from 0; this step gives 0.5 * 0.5 raw + 0.5 * raw = 0.75 raw.
  EXPECT_NEAR(adapter.getVelocity(), 0.75 * raw, 1e-12);
}

TEST(MotorAdapter, AlphaZeroFreezesAndAlphaOutsideRangeIsClamped) {
  FakeMotor motor;
  motor.calibration.vel_lpf_alpha = -3.0;  // acts as 0
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  motor.position = 50;
  adapter.updateEncoderVelocity(0.01);
  // Alpha clamped to 0 keeps the old estimate, so the 50-tick move never shows.
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  motor.calibration.vel_lpf_alpha = 7.0;  // acts as 1, read at each use
  motor.position = 60;
  adapter.updateEncoderVelocity(0.01);
  // Clamped to 1, only the 10 ticks since the frozen step appear, so that step still advanced the
  // baseline.
  EXPECT_NEAR(adapter.getVelocity(), 10 * kTicksToRad / 0.01, 1e-12);
}

struct JumpCase {
  int delta;
  bool accepted;
};

class MotorAdapterJump : public ::testing::TestWithParam<JumpCase> {};

// Five wheel revolutions (7200 ticks by default) is the largest believable step.
TEST_P(MotorAdapterJump, ImplausibleStepsResyncAndDropTheEstimate) {
  FakeMotor motor;
  // Alpha 1 makes an accepted jump show its raw speed exactly.
  motor.calibration.vel_lpf_alpha = 1.0;
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  motor.position = 5;
  adapter.updateEncoderVelocity(0.01);
  ASSERT_GT(adapter.getVelocity(), 0.0);
  motor.position += GetParam().delta;
  // A jump of 7200 ticks in either direction is accepted; one more tick resyncs and reports 0.
  adapter.updateEncoderVelocity(0.01);
  if (GetParam().accepted) {
    EXPECT_NEAR(adapter.getVelocity(), GetParam().delta * kTicksToRad / 0.01, 1e-9);
  } else {
    EXPECT_EQ(adapter.getVelocity(), 0.0);
  }
  // Either way the baseline moved to the new count.
  motor.position += 3;
  adapter.updateEncoderVelocity(0.01);
  // 3 ticks are counted from the new position, not from the count before the jump.
  EXPECT_NEAR(adapter.getVelocity(), 3 * kTicksToRad / 0.01, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, MotorAdapterJump,
                         ::testing::Values(JumpCase{7200, true}, JumpCase{7201, false}, JumpCase{-7200, true},
                                           JumpCase{-7201, false}));

TEST(MotorAdapter, ZeroOrNegativeStepChangesNothing) {
  FakeMotor motor;
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.0);
  adapter.updateEncoderVelocity(-1.0);
  // Such a period returns before the encoder is read at all.
  EXPECT_EQ(motor.positionReads, 0);
}

// Periods that are not a positive finite number, or shorter than a microsecond, skip
// the reading: dividing a few ticks by 1e-310 s gave about 1e308 rad/s. The next real
// step measures the whole movement since the last reading.
struct PeriodCase {
  const char* name;
  double dt;
  bool read;
};

class MotorAdapterPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(MotorAdapterPeriod, UnusablePeriodSkipsTheReading) {
  FakeMotor motor;
  MotorAdapter adapter(&motor);
  startMoving(adapter, motor);
  const double before = adapter.getVelocity();
  const int reads = motor.positionReads;
  // 4 ticks past the baseline of 10 left by startMoving.
  motor.position = 14;
  adapter.updateEncoderVelocity(GetParam().dt);
  if (GetParam().read) {
    EXPECT_EQ(motor.positionReads, reads + 1);
    return;
  }
  EXPECT_EQ(motor.positionReads, reads);
  EXPECT_EQ(adapter.getVelocity(), before);
  adapter.updateEncoderVelocity(0.01);
  // The skipped call left the baseline at 10 and the estimate unchanged, so the next real step
  // measures all 4 ticks and blends them with alpha 0.5.
  EXPECT_NEAR(adapter.getVelocity(), 0.5 * before + 0.5 * 4 * kTicksToRad / 0.01, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, MotorAdapterPeriod,
                         ::testing::Values(PeriodCase{"NaN", std::numeric_limits<double>::quiet_NaN(), false},
                                           PeriodCase{"Infinite", kInf, false},
                                           PeriodCase{"NegativeInfinite", -kInf, false},
                                           PeriodCase{"Subnormal", 1e-310, false},
                                           PeriodCase{"HalfAMicrosecond", 5e-7, false},
                                           PeriodCase{"OneMicrosecond", 1e-6, true},
                                           PeriodCase{"OneHour", 3600.0, true}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

class MotorAdapterTicksToRad : public ::testing::TestWithParam<double> {};

// A speed that is not finite resyncs like an implausible jump: the filter drops to 0
// and recovers once the calibration is sound again, instead of holding NaN for good.
TEST_P(MotorAdapterTicksToRad, NonFiniteSpeedIsNeverFiltered) {
  FakeMotor motor;
  motor.calibration.ticks_to_rad = GetParam();
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  // The position never moved, but 0 ticks times an infinite or NaN factor is NaN, so the estimate
  // resyncs to 0.
  adapter.updateEncoderVelocity(0.01);
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  motor.calibration.ticks_to_rad = kTicksToRad;
  motor.position = 10;
  adapter.updateEncoderVelocity(0.01);
  // Filtering resumes from 0 with the default alpha of 0.5.
  EXPECT_NEAR(adapter.getVelocity(), 0.5 * 10 * kTicksToRad / 0.01, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, MotorAdapterTicksToRad,
                         ::testing::Values(kInf, std::numeric_limits<double>::quiet_NaN()));

TEST(MotorAdapter, ResetTrackingTakesANewBaseline) {
  FakeMotor motor;
  motor.calibration.vel_lpf_alpha = 1.0;
  MotorAdapter adapter(&motor);
  adapter.updateEncoderVelocity(0.01);
  motor.position = 10;
  adapter.updateEncoderVelocity(0.01);
  adapter.resetEncoderTracking();
  // Reset zeroes the estimate as well as dropping the baseline.
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  motor.position = 100000;  // a far jump right after the reset is only a baseline
  adapter.updateEncoderVelocity(0.01);
  EXPECT_EQ(adapter.getVelocity(), 0.0);
  motor.position = 100004;
  adapter.updateEncoderVelocity(0.01);
  // Measured from the 100000 baseline.
  EXPECT_NEAR(adapter.getVelocity(), 4 * kTicksToRad / 0.01, 1e-9);
}

TEST(MotorAdapter, SetVelocityReadsTheEncoderOutsideSpeedMode) {
  FakeMotor motor;
  MotorAdapter adapter(&motor);
  adapter.setVelocity(1.0, 0.01, nullptr);
  // A single read: in this mode setVelocity also drives the encoder tracking.
  EXPECT_EQ(motor.positionReads, 1);
}

TEST(MotorAdapter, SpeedModeSendsTheCommandButLeavesTheEncoderAlone) {
  FakeMotor motor;
  motor.calibration.vel_lpf_alpha = 1.0;
  MotorAdapter adapter(&motor);
  startMoving(adapter, motor);
  const double before = adapter.getVelocity();
  const int reads = motor.positionReads;
  // Enabled only after startMoving, so the estimate was built with normal reads.
  SpeedModeOn speedMode;
  motor.position = 30;
  adapter.setVelocity(2.0, 0.01, nullptr);
  // 2.0 rad/s is about 2.29 ticks, so the command is 2.
  EXPECT_EQ(motor.velocities.back(), 2);
  EXPECT_EQ(motor.positionReads, reads);
  // Neither the encoder read nor the estimate changed, although the position moved to 30.
  EXPECT_EQ(adapter.getVelocity(), before);
}

TEST(MotorAdapter, BrakeReachesTheMotor) {
  FakeMotor motor;
  MotorAdapter adapter(&motor);
  adapter.brake();
  EXPECT_EQ(motor.brakes, 1);
}

}  // namespace
