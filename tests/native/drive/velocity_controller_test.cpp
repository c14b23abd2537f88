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
