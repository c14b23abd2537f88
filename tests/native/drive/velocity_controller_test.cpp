#include <libtvo/drive/VelocityController.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using libtvo::drive::VelocityController;
using libtvo::foundation::Feedforward;
using libtvo::foundation::PidGains;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads the accumulated integral: with only ki = 1 and no time step the output is
// exactly the integral, and the probe itself integrates nothing.
double integralOf(VelocityController& controller) {
  const PidGains saved = controller.gains();
  const Feedforward savedFf = controller.ff();
  controller.setGains({0.0, 1.0, 0.0});
  controller.setFF({});
  const double integral = controller.compute(0.0, 0.0, 0.0, 0.0, kInf, nullptr);
  controller.setGains(saved);
  controller.setFF(savedFf);
  return integral;
}

TEST(VelocityController, ProportionalStepIsClampedAndFlagged) {
  VelocityController controller({1.0, 0.0, 0.0}, {});
  bool saturated = false;
  EXPECT_DOUBLE_EQ(controller.compute(1.0, 0.0, 0.0, 0.1, 0.5, &saturated), 0.5);
  EXPECT_TRUE(saturated);
}

TEST(VelocityController, NegativeLimitActsAsItsMagnitude) {
  VelocityController controller({1.0, 0.0, 0.0}, {});
  bool saturated = false;
  EXPECT_DOUBLE_EQ(controller.compute(-2.0, 0.0, 0.0, 0.1, -0.5, &saturated), -0.5);
  EXPECT_TRUE(saturated);
}

TEST(VelocityController, InfiniteLimitNeverClamps) {
  VelocityController controller({1.0, 0.0, 0.0}, {});
  bool saturated = true;
  EXPECT_DOUBLE_EQ(controller.compute(1e12, 0.0, 0.0, 0.1, kInf, &saturated), 1e12);
  EXPECT_FALSE(saturated);
}

TEST(VelocityController, NullFlagIsAllowed) {
  VelocityController controller({1.0, 0.0, 0.0}, {});
  EXPECT_DOUBLE_EQ(controller.compute(1.0, 0.0, 0.0, 0.1, 0.5, nullptr), 0.5);
}

struct FeedforwardCase {
  double w_ref;
  double a_ref;
  double expected;
};

class VelocityControllerFeedforward : public ::testing::TestWithParam<FeedforwardCase> {};

TEST_P(VelocityControllerFeedforward, StaticTermFollowsTheReferenceSign) {
  const auto& c = GetParam();
  VelocityController controller({0.0, 0.0, 0.0}, {0.5, 2.0, 0.1});
  EXPECT_DOUBLE_EQ(controller.compute(c.w_ref, c.a_ref, 0.0, 0.1, kInf, nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VelocityControllerFeedforward,
                         ::testing::Values(FeedforwardCase{1.0, 0.0, 2.5}, FeedforwardCase{-1.0, 0.0, -2.5},
                                           FeedforwardCase{0.0, 0.0, 0.0}, FeedforwardCase{0.0, 3.0, 0.1 * 3.0},
                                           FeedforwardCase{-0.0, 0.0, 0.0}));

TEST(VelocityController, WithoutIntegralGainTheIntegralStaysZero) {
  VelocityController controller({1.0, 0.0, 0.0}, {});
  for (int i = 0; i < 5; ++i) {
    controller.compute(3.0, 0.0, 0.0, 0.1, kInf, nullptr);
  }
  EXPECT_DOUBLE_EQ(integralOf(controller), 0.0);
}

TEST(VelocityController, IntegratesTheErrorWhileUnsaturated) {
  VelocityController controller({0.0, 1.0, 0.0}, {});
  EXPECT_DOUBLE_EQ(controller.compute(2.0, 0.0, 0.0, 0.5, kInf, nullptr), 0.0);  // integral of earlier steps
  EXPECT_DOUBLE_EQ(controller.compute(2.0, 0.0, 0.0, 0.5, kInf, nullptr), 1.0);
  EXPECT_DOUBLE_EQ(integralOf(controller), 2.0);
}

TEST(VelocityController, SaturatedWithErrorPushingOutwardsDoesNotIntegrate) {
  VelocityController controller({1.0, 1.0, 0.0}, {});
  bool saturated = false;
  EXPECT_DOUBLE_EQ(controller.compute(10.0, 0.0, 0.0, 0.1, 1.0, &saturated), 1.0);
  EXPECT_TRUE(saturated);
  EXPECT_DOUBLE_EQ(integralOf(controller), 0.0);
}

TEST(VelocityController, SaturatedWithErrorPullingBackBackCalculates) {
  // Feedforward drives the output over the limit while the measurement overshoots.
  VelocityController controller({1.0, 1.0, 0.0}, {0.0, 1.0, 0.0});
  bool saturated = false;
  // u = 1 * (10 - 12) + 10 = 8, clamped to 1: diff = -7, error = -2.
  EXPECT_DOUBLE_EQ(controller.compute(10.0, 0.0, 12.0, 0.1, 1.0, &saturated), 1.0);
  EXPECT_TRUE(saturated);
  EXPECT_NEAR(integralOf(controller), (-2.0 + 0.4 * -7.0) * 0.1, 1e-12);
}

TEST(VelocityController, ZeroStepDecaysTheDerivativeAndKeepsTheMeasurement) {
  VelocityController controller({0.0, 0.0, 1.0}, {});
  // The first step differentiates against a previous measurement of 0.
  EXPECT_NEAR(controller.compute(0.0, 0.0, 1.0, 1.0, kInf, nullptr), -0.3, 1e-12);
  // dt = 0: no sample, the filtered derivative shrinks to 70 %.
  EXPECT_NEAR(controller.compute(0.0, 0.0, 2.0, 0.0, kInf, nullptr), -0.3 * 0.7, 1e-12);
  // The measurement 2.0 was stored all the same: repeating it gives a zero sample.
  EXPECT_NEAR(controller.compute(0.0, 0.0, 2.0, 1.0, kInf, nullptr), -0.3 * 0.7 * 0.7, 1e-12);
}

TEST(VelocityController, ZeroOrNaNStepDoesNotIntegrate) {
  VelocityController controller({0.0, 1.0, 0.0}, {});
  controller.compute(1.0, 0.0, 0.0, 0.0, kInf, nullptr);
  controller.compute(1.0, 0.0, 0.0, -0.1, kInf, nullptr);
  controller.compute(1.0, 0.0, 0.0, kNaN, kInf, nullptr);
  EXPECT_DOUBLE_EQ(integralOf(controller), 0.0);
}

TEST(VelocityController, NaNOutputCountsAsSaturatedAndIsNotIntegrated) {
  VelocityController controller({1.0, 1.0, 0.0}, {});
  bool saturated = false;
  controller.compute(kNaN, 0.0, 0.0, 0.1, 5.0, &saturated);
  EXPECT_TRUE(saturated);
  EXPECT_DOUBLE_EQ(integralOf(controller), 0.0);
}

// A step whose output comes out NaN, or infinite from a number that is not finite,
// commands nothing: the output stays NaN instead of becoming the clamp's limit (with
// the drive's infinite limit that was an infinite wheel command).
struct CommandsNothingCase {
  const char* name;
  PidGains gains;
  Feedforward ff;
  double w_ref;
  double w_meas;
  double u_max;
};

class VelocityControllerCommandsNothing : public ::testing::TestWithParam<CommandsNothingCase> {};

TEST_P(VelocityControllerCommandsNothing, OutputIsNaNFlaggedAndNotIntegrated) {
  const auto& c = GetParam();
  VelocityController controller(c.gains, c.ff);
  bool saturated = false;
  EXPECT_TRUE(std::isnan(controller.compute(c.w_ref, 0.0, c.w_meas, 0.1, c.u_max, &saturated)));
  EXPECT_TRUE(saturated);
  EXPECT_DOUBLE_EQ(integralOf(controller), 0.0);
}

constexpr PidGains kPi{1.0, 1.0, 0.0};
constexpr Feedforward kUnitFf{0.0, 1.0, 0.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, VelocityControllerCommandsNothing,
    ::testing::Values(CommandsNothingCase{"NaNReference", kPi, kUnitFf, kNaN, 0.0, kInf},
                      CommandsNothingCase{"NaNReferenceFiniteLimit", kPi, kUnitFf, kNaN, 0.0, 5.0},
                      CommandsNothingCase{"InfiniteReference", kPi, kUnitFf, kInf, 0.0, kInf},
                      CommandsNothingCase{"InfiniteReferenceFiniteLimit", kPi, kUnitFf, kInf, 0.0, 5.0},
                      CommandsNothingCase{"NaNMeasurement", kPi, kUnitFf, 0.5, kNaN, kInf},
                      CommandsNothingCase{"InfiniteMeasurement", kPi, kUnitFf, 0.5, -kInf, kInf},
                      // The open loop of the drive's default axis: 0 * NaN is NaN.
                      CommandsNothingCase{"NaNMeasurementOpenLoop", {0.0, 0.0, 0.0}, kUnitFf, 0.5, kNaN, kInf},
                      CommandsNothingCase{"NaNProportionalGain", {kNaN, 1.0, 0.0}, kUnitFf, 0.5, 0.0, kInf},
                      CommandsNothingCase{"InfiniteProportionalGain", {kInf, 1.0, 0.0}, kUnitFf, 0.5, 0.0, kInf},
                      CommandsNothingCase{"InfiniteIntegralGain", {0.0, kInf, 0.0}, kUnitFf, 0.5, 0.0, kInf},
                      CommandsNothingCase{"InfiniteDerivativeGain", {1.0, 1.0, kInf}, kUnitFf, 0.5, 0.0, 5.0},
                      CommandsNothingCase{"InfiniteVelocityGain", kPi, {0.0, kInf, 0.0}, 0.5, 0.0, kInf},
                      CommandsNothingCase{"NaNStaticGain", kPi, {kNaN, 1.0, 0.0}, 0.5, 0.0, kInf}),
    [](const ::testing::TestParamInfo<CommandsNothingCase>& info) { return info.param.name; });

TEST(VelocityController, InfiniteOutputFromFiniteNumbersIsStillClamped) {
  // Finite inputs whose output overflows keep the clamp's answer.
  VelocityController controller({1e308, 0.0, 0.0}, {});
  bool saturated = false;
  EXPECT_DOUBLE_EQ(controller.compute(10.0, 0.0, 0.0, 0.1, 2.0, &saturated), 2.0);
  EXPECT_TRUE(saturated);
  EXPECT_EQ(controller.compute(10.0, 0.0, 0.0, 0.1, kInf, &saturated), kInf);
  EXPECT_FALSE(saturated);
}

// One bad step between two good ones acts like a step without time (with the last good
// measurement when its own is not finite): the integral is kept and the derivative
// filter only decays, so nothing of the bad number reaches later steps.
struct BadStepCase {
  const char* name;
  double w_ref;
  double w_meas;
  double dt;
};

class VelocityControllerBadStep : public ::testing::TestWithParam<BadStepCase> {};

TEST_P(VelocityControllerBadStep, LeavesNoTraceInLaterSteps) {
  const PidGains gains{0.5, 1.0, 0.2};
  const Feedforward ff{0.1, 1.0, 0.0};
  VelocityController withBadStep(gains, ff);
  VelocityController withIdleStep(gains, ff);
  for (VelocityController* controller : {&withBadStep, &withIdleStep}) {
    controller->compute(1.0, 0.0, 0.2, 0.1, kInf, nullptr);
    controller->compute(1.0, 0.0, 0.4, 0.1, kInf, nullptr);
  }
  const auto& bad = GetParam();
  withBadStep.compute(bad.w_ref, 0.0, bad.w_meas, bad.dt, kInf, nullptr);
  withIdleStep.compute(1.0, 0.0, std::isfinite(bad.w_meas) ? bad.w_meas : 0.4, 0.0, kInf, nullptr);
  for (double meas : {0.7, 0.9}) {
    const double expected = withIdleStep.compute(1.0, 0.0, meas, 0.1, kInf, nullptr);
    EXPECT_DOUBLE_EQ(withBadStep.compute(1.0, 0.0, meas, 0.1, kInf, nullptr), expected) << meas;
  }
  EXPECT_DOUBLE_EQ(integralOf(withBadStep), integralOf(withIdleStep));
}

INSTANTIATE_TEST_SUITE_P(Cases, VelocityControllerBadStep,
                         ::testing::Values(BadStepCase{"NaNMeasurement", 1.0, kNaN, 0.1},
                                           BadStepCase{"InfiniteMeasurement", 1.0, kInf, 0.1},
                                           BadStepCase{"NaNReference", kNaN, 0.4, 0.1},
                                           BadStepCase{"InfiniteReference", -kInf, 0.4, 0.1},
                                           BadStepCase{"NaNStep", 1.0, 0.4, kNaN},
                                           BadStepCase{"InfiniteStep", 1.0, 0.4, kInf},
                                           // No control loop runs faster than a microsecond.
                                           BadStepCase{"HalfAMicrosecondStep", 1.0, 2.0, 5e-7},
                                           BadStepCase{"SubnormalStep", 1.0, 2.0, 1e-310}),
                         [](const ::testing::TestParamInfo<BadStepCase>& info) { return info.param.name; });

TEST(VelocityController, OverflowingDerivativeSampleIsLeftOut) {
  VelocityController controller({0.0, 0.0, 1.0}, {});
  EXPECT_NEAR(controller.compute(0.0, 0.0, 1.0, 1.0, kInf, nullptr), -0.3, 1e-12);
  // 1e303 / 1e-6 overflows: no sample, the filter decays and 1e303 is stored.
  EXPECT_NEAR(controller.compute(0.0, 0.0, 1e303, 1e-6, kInf, nullptr), -0.3 * 0.7, 1e-12);
  EXPECT_NEAR(controller.compute(0.0, 0.0, 1e303, 1.0, kInf, nullptr), -0.3 * 0.7 * 0.7, 1e-12);
}

TEST(VelocityController, MicrosecondStepIsAControlStep) {
  VelocityController controller({0.0, 1.0, 1.0}, {});
  // The derivative sample (1 - 0) / 1e-6 is filtered in, and the step integrates.
  EXPECT_NEAR(controller.compute(2.0, 0.0, 1.0, 1e-6, kInf, nullptr), -0.3e6, 1e-6);
  EXPECT_NEAR(integralOf(controller), 1e-6, 1e-18);
}

// A finite loop through every branch (integration, saturation without integration,
// back-calculation, a step without time, negative and infinite limits, static and
// acceleration feedforward) gives exactly the outputs it always gave.
TEST(VelocityController, FiniteLoopOutputsArePinned) {
  struct Step {
    double ref;
    double aRef;
    double dt;
    double uMax;
    double expected;
  };
  const Step steps[] = {
      {0.5, 0.0, 0.01, kInf, 0x1.f0a3d70a3d70bp-1},    {0.5, 0.0, 0.01, kInf, -0x1.1a9fbe76c8b44p-3},
      {0.5, 0.0, 0.01, kInf, 0x1.98068db8bac71p-1},    {0.5, 0.0, 0.01, kInf, 0x1.8f4b1ee24357p-4},
      {2.0, 1.0, 0.02, 1.0, 1.0},                      {2.0, 1.0, 0.02, 1.0, 1.0},
      {2.0, 0.0, 0.02, 1.0, 1.0},                      {2.0, 0.0, 0.0, 1.0, 1.0},
      {0.85, 0.0, 0.02, -0.6, 0.6},                    {0.85, 0.0, 0.02, -0.6, 0.6},
      {-0.4, -1.0, 0.01, 1.2, -1.2},                   {-0.4, 0.0, 0.01, 1.2, 0x1.daca63094a87cp-1},
      {0.0, 0.0, 0.01, kInf, -0x1.a6f64064dbcc8p-4},   {0.0, 0.0, 0.01, kInf, 0x1.65902761ac076p-2}};
  VelocityController controller({0.8, 1.5, 0.05}, {0.02, 1.1, 0.2});
  double meas = 0.0;
  int index = 0;
  for (const Step& step : steps) {
    const double u = controller.compute(step.ref, step.aRef, meas, step.dt, step.uMax, nullptr);
    EXPECT_EQ(u, step.expected) << "step " << index++;
    meas += 0.5 * (u - meas);  // a plant that follows half-way each step
  }
}

TEST(VelocityController, ResetClearsTheState) {
  VelocityController controller({0.0, 1.0, 1.0}, {});
  controller.compute(5.0, 0.0, 1.0, 0.1, kInf, nullptr);
  controller.compute(5.0, 0.0, 3.0, 0.1, kInf, nullptr);
  controller.reset();
  // Fresh state: the derivative is taken against 0 and the integral is empty.
  EXPECT_NEAR(controller.compute(0.0, 0.0, 1.0, 1.0, kInf, nullptr), -0.3, 1e-12);
}

TEST(VelocityController, GainChangesKeepTheIntegral) {
  VelocityController controller({0.0, 1.0, 0.0}, {});
  controller.compute(1.0, 0.0, 0.0, 1.0, kInf, nullptr);
  controller.setGains({0.0, 2.0, 0.0});
  controller.setFF({0.0, 0.0, 0.0});
  EXPECT_DOUBLE_EQ(controller.compute(0.0, 0.0, 0.0, 0.0, kInf, nullptr), 2.0);
}

}  // namespace
