/*
 * Pins the PID controller's update rules: output clamped to ±10 with the default config, integral
 * gated by a deadband and clamped, derivative low-pass filtered, and a step with a bad period or
 * error skipped without touching state.
 */
#include <mervak/PidController.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using libtvo::foundation::PidConfig;
using libtvo::foundation::PidController;

// Starts from a default PidConfig and sets only the three gains, so every other limit keeps its
// default.
PidConfig config(double kp, double ki, double kd) {
  PidConfig c;
  c.kp = kp;
  c.ki = ki;
  c.kd = kd;
  return c;
}

TEST(PidController, ProportionalOutputIsClampedToTheOutputRange) {
  PidController pid(config(2.0, 0.0, 0.0));
  // 2.0 × 1.5 = 3.0 lies inside the range, while 2.0 × 100 = 200 is clamped to 10.
  EXPECT_DOUBLE_EQ(pid.update(1.5, 0.01), 3.0);
  EXPECT_DOUBLE_EQ(pid.update(100.0, 0.01), 10.0);
  EXPECT_DOUBLE_EQ(pid.update(-100.0, 0.01), -10.0);
}

TEST(PidController, IntegralSkipsTheDeadbandAndIsClamped) {
  PidConfig c = config(0.0, 1.0, 0.0);
  c.integral_deadband = 0.1;
  c.integral_max = 0.5;
  PidController pid(c);
  // 0.05 is below the 0.1 deadband and adds nothing, 0.2 × 1.0 adds 0.2, and the next 1.0 would
  // reach 1.2 but stops at 0.5.
  pid.update(0.05, 1.0);  // inside the deadband
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.0);
  pid.update(0.2, 1.0);
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.2);
  pid.update(1.0, 1.0);
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.5);
  // The integral 0.5 − 5.0 = −4.5 clamps to −0.5, which is the whole output with kp and kd zero.
  EXPECT_DOUBLE_EQ(pid.update(-5.0, 1.0), -0.5);
}

TEST(PidController, DerivativeIsLowPassFilteredAndResetClearsState) {
  PidConfig c = config(0.0, 0.0, 1.0);
  c.derivative_lpf_alpha = 0.5;
  PidController pid(c);
  pid.update(0.0, 0.1);
  pid.update(1.0, 0.1);  // raw derivative 10
  // The raw derivative (1 − 0) / 0.1 = 10, blended with the previous 0 at alpha 0.5, gives 5.
  EXPECT_DOUBLE_EQ(pid.getDerivative(), 5.0);
  pid.reset();
  EXPECT_DOUBLE_EQ(pid.getDerivative(), 0.0);
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.0);
  pid.update(3.0, 0.1);  // first sample after reset: no derivative yet
  EXPECT_DOUBLE_EQ(pid.getDerivative(), 0.0);
}

TEST(PidController, InvalidTimeStepsAddNoState) {
  PidController pid(config(1.0, 1.0, 1.0));
  for (double dt : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // Only kp × 2.0 remains, since a bad period adds neither integral nor derivative.
    EXPECT_DOUBLE_EQ(pid.update(2.0, dt), 2.0) << dt;
    EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.0);
    EXPECT_DOUBLE_EQ(pid.getDerivative(), 0.0);
  }
}

class PidControllerBadError : public ::testing::TestWithParam<double> {};

// An error that is not finite is skipped like an invalid period: the steps after it
// continue from the state before it instead of staying NaN until reset.
TEST_P(PidControllerBadError, IsSkippedAndLeavesTheStateAlone) {
  PidController pid(config(1.0, 1.0, 1.0));
  // P 1.0 plus I 1.0 × 0.1, with no derivative on the first sample.
  EXPECT_DOUBLE_EQ(pid.update(1.0, 0.1), 1.1);
  pid.update(GetParam(), 0.1);
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 0.1);
  EXPECT_DOUBLE_EQ(pid.getDerivative(), 0.0);
  // The integral 0.2 gives 1.0 + 0.2, and the error reference of 1.0 from before the bad step
  // makes the derivative zero.
  EXPECT_DOUBLE_EQ(pid.update(1.0, 0.1), 1.2);
}

INSTANTIATE_TEST_SUITE_P(Cases, PidControllerBadError,
                         ::testing::Values(std::nan(""), std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST(PidController, OverflowingDerivativeSampleIsLeftOut) {
  PidController pid(config(0.0, 0.0, 1.0));
  pid.update(0.0, 0.1);
  // 1 / 1e-310 overflows: no derivative sample, the error is still the new reference.
  EXPECT_DOUBLE_EQ(pid.update(1.0, 1e-310), 0.0);
  EXPECT_DOUBLE_EQ(pid.getDerivative(), 0.0);
  EXPECT_DOUBLE_EQ(pid.update(1.0, 0.1), 0.0);
}

TEST(PidController, SetGainsKeepsState) {
  PidController pid(config(1.0, 1.0, 0.0));
  pid.update(1.0, 1.0);
  pid.setGains(0.0, 2.0, 0.0);
  EXPECT_DOUBLE_EQ(pid.getIntegral(), 1.0);
  // The kept integral 1.0 times the new ki 2.0 gives 2.0; the zero error adds nothing.
  EXPECT_DOUBLE_EQ(pid.update(0.0, 1.0), 2.0);
}

}  // namespace
