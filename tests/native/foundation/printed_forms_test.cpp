/*
 * Checks that toString prints doubles and floats with six significant digits, so 1234567 becomes
 * 1.23457e+06 and the float heading becomes 3.14159.
 */
#include <libtvo/foundation/types.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace libtvo::foundation;

TEST(PrintedForms, UseSixSignificantDigits) {
  EXPECT_EQ(toString(PidGains{1234567.0, 1e-7, std::numeric_limits<double>::infinity()}),
            "PidGains(kp=1.23457e+06, ki=1e-07, kd=inf)");
  Pose pose;
  pose.position = {1.5f, -2.0f, 0.1f};
  pose.heading = 3.14159274f;
  EXPECT_EQ(toString(pose), "Pose(position=[1.5, -2, 0.1], heading=3.14159)");
}

}  // namespace
