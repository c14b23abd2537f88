/*
 * Checks wrapAngle against the plain stepping loop below. Ordinary angles must agree bit for bit,
 * huge finite angles must land in [-kPi, kPi], and infinities or NaN must give NaN.
 */
#include <libtvo/sim/angle.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using libtvo::sim::kPi;
using libtvo::sim::kTwoPi;
using libtvo::sim::wrapAngle;

// The plain stepping wrap, which is fine for angles within a few turns.
float steppedWrap(float angle) {
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  return angle;
}

class WrapOrdinaryAngle : public testing::TestWithParam<float> {};

TEST_P(WrapOrdinaryAngle, MatchesSteppingBitForBit) {
  EXPECT_EQ(wrapAngle(GetParam()), steppedWrap(GetParam()));
}

// The values sit on and just past ±kPi and on multiples of kTwoPi, where the two wraps could pick
// different ends of the range.
INSTANTIATE_TEST_SUITE_P(Angles, WrapOrdinaryAngle,
                         testing::Values(0.0f, 1.0f, -1.0f, kPi, -kPi, 3.1415928f, -3.1415928f, 4.0f, -4.0f, kTwoPi,
                                         -kTwoPi, 6.5f, 9.0f, -9.0f, 3 * kPi, 12.0f, -12.5f, 0.3f - kTwoPi));

TEST(WrapAngle, HugeAnglesEndInRange) {
  // Subtracting kTwoPi from 1e30f leaves the float unchanged, so steppedWrap cannot serve as the
  // reference here; only the range is checked.
  for (const float angle : {1e6f, -1e6f, 1e30f, -3.4e38f, 123456.789f}) {
    const float wrapped = wrapAngle(angle);
    EXPECT_LE(wrapped, kPi) << angle;
    EXPECT_GE(wrapped, -kPi) << angle;
  }
}

TEST(WrapAngle, NonFiniteAnglesGiveNaN) {
  EXPECT_TRUE(std::isnan(wrapAngle(INFINITY)));
  EXPECT_TRUE(std::isnan(wrapAngle(-INFINITY)));
  EXPECT_TRUE(std::isnan(wrapAngle(NAN)));
}

}  // namespace
