#pragma once
// Angle wrapping shared by the simulator and its users.

#include <cmath>
#include <limits>

namespace libtvo::sim {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;

// Wraps an angle into -pi..pi (both ends included). A step of 2*pi at a time would
// never finish for an infinite angle and would run for ages on a huge one while the
// caller holds the simulator lock, so the bulk of the turns is taken off by fmod,
// which is exact; one step of 2*pi then finishes the job. For angles within a few
// turns this gives bit for bit what subtracting 2*pi repeatedly gives. An infinite
// angle has no direction and gives NaN; NaN stays NaN.
inline float wrapAngle(float angle) {
  if (std::isinf(angle)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (angle > kPi || angle < -kPi) {
    angle = std::fmod(angle, kTwoPi);
  }
  if (angle > kPi) {
    angle -= kTwoPi;
  } else if (angle < -kPi) {
    angle += kTwoPi;
  }
  return angle;
}

}  // namespace libtvo::sim
